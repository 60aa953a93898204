// The launcher's settings file; see settings.h.
#include "launcher/settings.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/files.h"
#include "update/paths.h"

namespace launcher {
namespace {

// Yields an empty object when the file is unreadable, malformed or not a JSON object, so callers
// can look up keys without further checks.
nlohmann::json Read(const std::filesystem::path& dir) {
  auto bytes = common::ReadFile(update::DataDir(dir) / "settings.json");
  if (!bytes) return nlohmann::json::object();
  try {
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
    nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    return j.is_object() ? j : nlohmann::json::object();
  } catch (const std::exception&) {
    return nlohmann::json::object();
  }
}

}  // namespace

int64_t LoadSpeedLimit(const std::filesystem::path& dir) {
  nlohmann::json j = Read(dir);
  auto it = j.find("limitRate");
  // A fraction such as 1.5 or a quoted number counts as absent and gives 0.
  if (it == j.end() || !it->is_number_integer()) return 0;
  const int64_t v = it->get<int64_t>();
  return v > 0 ? v : 0;
}

common::Status SaveSpeedLimit(const std::filesystem::path& dir, int64_t bytes_per_second) {
  // Starting from the stored object keeps its other keys; only limitRate changes.
  nlohmann::json j = Read(dir);
  j["limitRate"] = bytes_per_second > 0 ? bytes_per_second : 0;
  const std::filesystem::path data = update::DataDir(dir);
  std::error_code ec;
  // An already existing folder is not an error here.
  std::filesystem::create_directories(data, ec);
  if (ec) return common::Fail(common::PathError("mkdir", data, ec));
  return common::WriteFileAtomic(data / "settings.json", j.dump() + "\n", common::Sync::kNone);
}

}  // namespace launcher
