// A headless update run: fetch the release list, load the state, check,
// test the free space, apply, save the state and set the version, telling
// the caller each state with the launcher's own texts. quillfen-tool's
// update command drives it; the launcher's window has its own run, which
// adds the game-running test, the self-replacement, client texts and
// shortcuts around the same steps.
//
// Threads: Run works on the caller's task; the check and apply steps add
// their workers, so the progress callback is called from those tasks and
// must be safe for concurrent use. The state callback is called on the
// caller's task only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/http.h"
#include "update/progress.h"

namespace update {

struct RunOptions {
  std::filesystem::path dir;  // the game folder
  std::string files;          // release folder address ("/" appended when missing)
  std::string public_key;     // 32-byte release key
  bool full = false;          // repair: hash every file whose size matches
  // Free bytes available at a folder; absent, or an error, skips the test.
  std::function<common::Result<uint64_t>(const std::filesystem::path&)> free_space;
  // The HTTP client to use; null: a new one with the update settings.
  std::shared_ptr<net::Client> client;
};

enum class RunOutcome {
  kReady,         // "Ready to play"
  kOffline,       // "Cannot reach the update server"
  kStopped,       // "Stopped." (cancelled while fetching the release list)
  kCheckStopped,  // "The check stopped: ..."
  kNoSpace,       // "Not enough free space: ..."
  kPaused,        // "Download paused" (cancelled during the downloads)
  kFailed,        // "The update stopped: ..."
};

struct RunResult {
  RunOutcome outcome = RunOutcome::kFailed;
  std::string state;    // "ready", "offline" or "error"
  std::string message;  // the user-facing text of the last state
  common::Error error;  // the detailed failure behind a message, if any
  std::string version;  // the release's version, once the list was fetched
  int64_t downloads = 0;
  int64_t removals = 0;
};

struct RunCallbacks {
  // Each state as the launcher would show it: ("checking", "Looking for
  // updates"), ("updating", "Downloading 3 files"), ...
  std::function<void(std::string_view state, std::string_view message)> state;
  ProgressFunc progress;
};

// One update (or repair) run. Never throws; the result says how it ended.
RunResult Run(std::stop_token stop, const RunOptions& options, const RunCallbacks& callbacks);

// `prefix` followed by `text` cut to 180 bytes and "..." when longer.
std::string StoppedMessage(std::string_view prefix, std::string_view text);

// The free-space test: an error message when `free_bytes` is fewer than
// twice `bytes_total` plus 200,000,000, else empty.
std::string FreeSpaceMessage(uint64_t free_bytes, int64_t bytes_total);

}  // namespace update
