// The download speed limit kept for an install folder, shared by the
// launcher and quillfen-tool: ".quillfen/settings.json" in the data folder,
// a JSON object whose key "limitRate" is the limit in bytes per second (0 or
// absent: none). Read leniently: a missing, damaged or odd file gives no
// limit; written all or nothing, keeping the file's other keys.
//
// A run follows the setting while it goes on (SpeedSettingWatcher), so a
// change made by the launcher's menu or by `quillfen-tool limit-rate` takes
// effect within a moment in whichever program is downloading.
//
// Threads: the functions touch only the file and may be called from any
// thread; two writers at once each write a whole file, the later one wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "update/rate_limit.h"

namespace update {

// DIR/.quillfen/settings.json
std::filesystem::path SettingsFile(const std::filesystem::path& dir);

int64_t LoadSpeedLimit(const std::filesystem::path& dir);
// Creates the data folder when it is missing (the install folder itself
// must exist).
common::Status SaveSpeedLimit(const std::filesystem::path& dir, int64_t bytes_per_second);

// Follows the speed setting of `dir` while it lives: it sets `limiter` to
// `initial` (or, without one, to the kept setting), then looks at the
// settings file every `interval` and, whenever the file has been written
// since (its content or its modification time differ, or it appeared or
// went away), sets the limiter to the file's value. Writing the same value
// again therefore also counts: a run started with its own limit takes the
// kept one as soon as someone sets it. (A write of the same bytes within
// the file system's clock step, a few milliseconds, of the one before it
// cannot be told apart; people and programs setting a limit are slower.)
//
// Threads: one thread of its own, ended and joined by the destructor.
class SpeedSettingWatcher {
 public:
  static constexpr std::chrono::milliseconds kInterval{250};

  SpeedSettingWatcher(std::filesystem::path dir, std::shared_ptr<RateLimiter> limiter,
                      std::optional<int64_t> initial = std::nullopt,
                      std::chrono::milliseconds interval = kInterval);
  ~SpeedSettingWatcher();
  SpeedSettingWatcher(const SpeedSettingWatcher&) = delete;
  SpeedSettingWatcher& operator=(const SpeedSettingWatcher&) = delete;

 private:
  struct Seen {
    bool exists = false;
    int64_t size = 0;
    int64_t modified_ns = 0;  // as the file API reads it, to the system's own step
    std::string content;
    bool operator==(const Seen&) const = default;
  };
  static Seen Look(const std::filesystem::path& file);
  void Follow(std::stop_token stop);

  const std::filesystem::path dir_;
  const std::shared_ptr<RateLimiter> limiter_;
  const std::chrono::milliseconds interval_;
  Seen seen_;  // the watcher thread's own after the constructor
  std::jthread thread_;
};

}  // namespace update
