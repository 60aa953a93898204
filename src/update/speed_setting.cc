// The kept download speed limit and the watcher that follows it; see
// speed_setting.h.
#include "update/speed_setting.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/context.h"
#include "common/files.h"
#include "update/paths.h"

namespace update {
namespace {

// A settings file larger than this is not one the programs wrote; it is
// read as no setting rather than loaded whole.
constexpr uintmax_t kMaxSettingsBytes = 64 * 1024;

nlohmann::json Parse(const std::string& text) {
  try {
    // With exceptions off, malformed text comes back as a discarded value, which is not an object,
    // so it ends as {} just as "[5]" does.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return j.is_object() ? j : nlohmann::json::object();
  } catch (const std::exception&) {
    return nlohmann::json::object();
  }
}

nlohmann::json Read(const std::filesystem::path& dir) {
  const std::filesystem::path file = SettingsFile(dir);
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  // The size is checked before any byte is loaded; a missing file sets ec and reads as {}.
  if (ec || size > kMaxSettingsBytes) return nlohmann::json::object();
  auto bytes = common::ReadFile(file);
  if (!bytes) return nlohmann::json::object();
  return Parse(*bytes);
}

int64_t LimitOf(const nlohmann::json& j) {
  auto it = j.find("limitRate");
  if (it == j.end() || !it->is_number_integer()) return 0;
  // An unsigned value above the int64_t range turns negative here (18446744073709551615 becomes
  // -1) and so counts as no limit.
  const int64_t v = it->get<int64_t>();
  return v > 0 ? v : 0;
}

}  // namespace

std::filesystem::path SettingsFile(const std::filesystem::path& dir) {
  return DataDir(dir) / "settings.json";
}

int64_t LoadSpeedLimit(const std::filesystem::path& dir) { return LimitOf(Read(dir)); }

common::Status SaveSpeedLimit(const std::filesystem::path& dir, int64_t bytes_per_second) {
  // Starting from what the file holds keeps its other keys; a file that Read rejects starts as {}
  // and is replaced whole.
  nlohmann::json j = Read(dir);
  j["limitRate"] = bytes_per_second > 0 ? bytes_per_second : 0;
  const std::filesystem::path data = DataDir(dir);
  std::error_code ec;
  // Makes one level only, so a missing install folder fails here; a data folder that is already
  // there is no error.
  std::filesystem::create_directory(data, ec);
  if (ec) return common::Fail(common::PathError("mkdir", data, ec));
  return common::WriteFileAtomic(SettingsFile(dir), j.dump() + "\n", common::Sync::kNone);
}

SpeedSettingWatcher::Seen SpeedSettingWatcher::Look(const std::filesystem::path& file) {
  Seen s;
  // The stat comes before the read: a write in between pairs the old time with the new content, so
  // the next look differs again. In the other order, old content could be kept under the new time
  // and the change missed.
  auto info = common::Stat(file);
  if (!info) return s;
  s.exists = true;
  s.size = info->size;
  s.modified_ns = info->mtime_ns;
  // A larger file keeps its size and time but no content, so its changes are still noticed and
  // Follow sets 0.
  if (info->size >= 0 && static_cast<uintmax_t>(info->size) <= kMaxSettingsBytes) {
    if (auto bytes = common::ReadFile(file)) s.content = std::move(*bytes);
  }
  return s;
}

SpeedSettingWatcher::SpeedSettingWatcher(std::filesystem::path dir,
                                         std::shared_ptr<RateLimiter> limiter,
                                         std::optional<int64_t> initial,
                                         std::chrono::milliseconds interval)
    : dir_(std::move(dir)), limiter_(std::move(limiter)), interval_(interval) {
  // What is seen now is the starting point: only a later write is a change.
  seen_ = Look(SettingsFile(dir_));
  // An initial of 0 is a choice too and overrides the kept limit.
  limiter_->SetRate(initial ? *initial
                            : (seen_.content.size() > 0 ? LimitOf(Parse(seen_.content)) : 0));
  // Started last, since Follow uses seen_ and limiter_ without a lock.
  thread_ = std::jthread([this](std::stop_token stop) { Follow(stop); });
}

SpeedSettingWatcher::~SpeedSettingWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SpeedSettingWatcher::Follow(std::stop_token stop) {
  const std::filesystem::path file = SettingsFile(dir_);
  while (common::SleepFor(stop, interval_)) {
    Seen now = Look(file);
    if (now == seen_) continue;
    seen_ = std::move(now);
    limiter_->SetRate(seen_.content.empty() ? 0 : LimitOf(Parse(seen_.content)));
  }
}

}  // namespace update
