// The update run: the one sequence of steps that brings a game folder to the
// published release, with the launcher's texts for every state. The
// launcher's window (App::update) and quillfen-tool's update command both
// drive it; what only the launcher does comes in through hooks:
//
//   1. game running?        hooks.game_running  -> "ready", "The game is running. ..."
//      the folder's update lock (.quillfen/update.lock), held until the run
//      returns; another run holding it -> "error", kBusyMessage
//   2. "Looking for updates"; fetch the release list -> "Stopped." / "Cannot reach ..."
//      hooks.fetched        (the launcher records the release's version)
//   3. the launcher itself  hooks.replace_self when the release's launcher
//                           differs from options.self -> "Updating the launcher"
//   4. load the state, "Checking (every|the) game files", check
//   5. when there is work: the free-space test (options.free_space; only
//      for downloads), "Downloading N files", apply, save the state
//   6. set and save the version; hooks.after_apply (client texts, shortcuts);
//      "Ready to play"
//
// Threads: Run works on the caller's task; the check and apply steps add
// their workers, so the progress callback is called from those tasks and
// must be safe for concurrent use. The state callback and every hook are
// called on the caller's task only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "manifest/manifest.h"
#include "net/http.h"
#include "update/check.h"
#include "update/progress.h"
#include "update/rate_limit.h"
#include "update/source.h"
#include "update/state.h"

namespace update {

struct RunOptions {
  std::filesystem::path dir;  // the game folder
  std::string files;          // release folder address ("/" appended when missing)
  std::string public_key;     // 32-byte release key
  bool full = false;          // repair: hash every file whose size matches
  // The running launcher, compared with the release's launcher entry when
  // hooks.replace_self is set; a file that cannot be read is never replaced.
  std::filesystem::path self;
  // Free bytes available at a folder; absent, or an error, skips the test.
  std::function<common::Result<uint64_t>(const std::filesystem::path&)> free_space;
  // The HTTP client to use; null: a new one with the update settings.
  std::shared_ptr<net::Client> client;
  // The speed limit shared by every download of the run, changeable while
  // it runs (RateLimiter::SetRate); null: no limit.
  std::shared_ptr<RateLimiter> limiter;
  // Only look: fetch, check and plan, then end with RunOutcome::kPlanned and
  // the plan in the result. Nothing on disk changes (no copies of the list,
  // no remembered serial, no state, no downloads, no removals).
  bool dry_run = false;
};

// What only the launcher does around the run's steps. Every hook may be
// empty; then its step is skipped.
struct RunHooks {
  // Whether the game client is running from the game folder; the run then
  // ends at once.
  std::function<bool()> game_running;
  // The release list has been fetched and verified; called before any later
  // state is announced.
  std::function<void(const manifest::Manifest& m)> fetched;
  // Replaces the running launcher with the release's `launcher` entry. On
  // success the run ends without a further state (the new launcher carries
  // on); a failure ends the run in "error".
  std::function<common::Status(std::stop_token stop, const Source& src,
                               const manifest::Launcher& launcher)>
      replace_self;
  // After a successful apply (or an empty plan) and the saved version,
  // before "Ready to play": the launcher merges the client texts and makes
  // the shortcuts. Reports no failure to the run.
  std::function<void(std::stop_token stop, const manifest::Manifest& m, State& state)> after_apply;
};

enum class RunOutcome {
  kReady,          // "Ready to play"
  kGameRunning,    // "The game is running. Close it to check for updates."
  kOffline,        // "Cannot reach the update server"
  kStopped,        // "Stopped." (cancelled while fetching the release list)
  kReplaced,       // the launcher was replaced; no final state
  kSelfFailed,     // "The launcher could not update itself: ..."
  kCheckStopped,   // "The check stopped: ..."
  kNoSpace,        // "Not enough free space: ..."
  kPaused,         // "Download paused" (cancelled during the downloads)
  kFailed,         // "The update stopped: ..."
  kBusy,           // kBusyMessage: another run has the folder
  kPlanned,        // a dry run ended after the check; RunResult::plan holds the plan
};

// The message of a run that finds another run (another launcher, or
// quillfen-tool update) working on the same game folder.
inline constexpr const char* kBusyMessage =
    "Another update of this game folder is running. Try again when it has finished.";

// What a run holds in memory: the verified release list (once fetched) and
// the state, as the run left them.
struct RunMemory {
  manifest::Manifest release;
  State state;
};

struct RunResult {
  RunOutcome outcome = RunOutcome::kFailed;
  std::string state;    // the last state announced ("ready", "offline", "error", ...)
  std::string message;  // the user-facing text of the last state
  common::Error error;  // the detailed failure behind a message, if any
  std::string version;  // the release's version, once the list was fetched
  int64_t downloads = 0;
  int64_t removals = 0;
  Plan plan;  // the check's plan, once the check has run
  // The run's release list and state. A caller that ends its process next
  // may keep this alive to the end instead of freeing it: a list of many
  // thousand entries is freed piece by piece, which takes tens of
  // milliseconds, while the system takes back a process's memory at once.
  std::shared_ptr<RunMemory> memory;
};

struct RunCallbacks {
  // Each state as the launcher shows it: ("checking", "Looking for
  // updates"), ("updating", "Downloading 3 files"), ...
  std::function<void(std::string_view state, std::string_view message)> state;
  ProgressFunc progress;
};

// One update (or repair) run. Never throws; the result says how it ended.
RunResult Run(std::stop_token stop, const RunOptions& options, const RunHooks& hooks,
              const RunCallbacks& callbacks);

// `prefix` followed by `text` cut to at most 180 bytes, at a UTF-8
// character boundary, and "..." when longer.
std::string StoppedMessage(std::string_view prefix, std::string_view text);

// What a plan will cost, for the first "download" report and the tool:
// "12 files to download (34.5 MB), 3 files to remove" (decimal units; the
// removals left out when there are none, "nothing to download" when the
// plan has no downloads).
std::string PlanSummary(const Plan& plan);

// The free-space test, made by Run before a plan with downloads (a plan of
// removals only is not tested): an error message when `free_bytes` is
// fewer than twice `bytes_total` plus 200,000,000, else empty. A negative
// total counts as 0.
std::string FreeSpaceMessage(uint64_t free_bytes, int64_t bytes_total);

}  // namespace update
