// Start-up helpers shared by every mode; see startup.h.
#include "launcher/startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "winx/dialogs.h"
#include "winx/paths.h"

namespace launcher {

void fatal(const std::string& title, const std::string& text) {
  winx::Message(title, text, winx::kStyleError);
  std::fflush(nullptr);
  // Background tasks may still run; end without running destructors that
  // would wait for them.
  std::_Exit(1);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

bool samePath(const std::string& a, const std::string& b) {
  return winx::PathRules::Native().Same(a, b);
}

}  // namespace launcher
