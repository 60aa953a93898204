// The game client's build number; see client.h. Any thread.
#include "launcher/client.h"

#include <filesystem>

#include "common/files.h"
#include "common/strings.h"
#include "winx/process.h"

namespace launcher {

uint32_t clientVersion(const std::string& dir) {
  auto data = common::ReadFile(std::filesystem::path(dir) / "version.dat");
  if (!data || data->size() < 8) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(data->data());
  // Each byte is widened before its shift, since a plain byte would be promoted to int and a top
  // byte of 0x80 or more would reach the sign bit. Bytes 01 02 00 00 give 0x0201, that is 513.
  return static_cast<uint32_t>(b[4]) | static_cast<uint32_t>(b[5]) << 8 |
         static_cast<uint32_t>(b[6]) << 16 | static_cast<uint32_t>(b[7]) << 24;
}

bool clientRunning(const std::string& dir) {
  for (const auto& running : winx::RunningFrom(dir)) {
    if (common::EqualFoldAscii(std::filesystem::path(running).filename().string(), kClientExe)) {
      return true;
    }
  }
  return false;
}

}  // namespace launcher
