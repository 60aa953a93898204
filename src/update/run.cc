// The headless update run; see run.h.
#include "update/run.h"

#include "common/strings.h"
#include "update/apply.h"
#include "update/check.h"
#include "update/source.h"
#include "update/state.h"

namespace update {

std::string StoppedMessage(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + common::Ellipsize(text, 180);
}

std::string FreeSpaceMessage(uint64_t free_bytes, int64_t bytes_total) {
  const uint64_t twice = 2 * static_cast<uint64_t>(bytes_total < 0 ? 0 : bytes_total);
  if (free_bytes >= twice + 200000000ULL) return "";
  return common::Printf("Not enough free space: %.1f GB free, the update needs about %.1f GB.",
                        static_cast<double>(free_bytes) / 1e9, static_cast<double>(twice) / 1e9);
}

RunResult Run(std::stop_token stop, const RunOptions& options, const RunCallbacks& callbacks) {
  RunResult r;
  auto set = [&](std::string state, std::string message) {
    r.state = std::move(state);
    r.message = std::move(message);
    if (callbacks.state) callbacks.state(r.state, r.message);
  };

  set("checking", "Looking for updates");
  Source src = NewSource(options.files, options.public_key);
  if (options.client) src.Client = options.client;

  auto m = src.Fetch(stop, options.dir);
  if (!m) {
    r.error = m.error();
    if (stop.stop_requested()) {
      r.outcome = RunOutcome::kStopped;
      set("error", "Stopped.");
    } else {
      r.outcome = RunOutcome::kOffline;
      set("offline", "Cannot reach the update server");
    }
    return r;
  }
  r.version = m->Version;

  State state = LoadState(options.dir);
  set("checking", options.full ? "Checking every game file" : "Checking the game files");
  auto plan = Check(stop, options.dir, *m, state, options.full, callbacks.progress);
  if (!plan) {
    r.error = plan.error();
    r.outcome = RunOutcome::kCheckStopped;
    set("error", StoppedMessage("The check stopped: ", plan.error().text()));
    return r;
  }
  r.downloads = static_cast<int64_t>(plan->Download.size());
  r.removals = static_cast<int64_t>(plan->Remove.size());

  if (!plan->Download.empty() || !plan->Remove.empty()) {
    if (options.free_space) {
      auto free = options.free_space(options.dir);
      if (free) {
        std::string msg = FreeSpaceMessage(*free, plan->BytesTotal);
        if (!msg.empty()) {
          r.outcome = RunOutcome::kNoSpace;
          set("error", msg);
          return r;
        }
      }
    }
    set("updating", common::Printf("Downloading %lld files",
                                   static_cast<long long>(plan->Download.size())));
    Status applied = Apply(stop, src, options.dir, *m, *plan, state, callbacks.progress);
    (void)state.Save(options.dir);
    if (!applied) {
      r.error = applied.error();
      if (stop.stop_requested()) {
        r.outcome = RunOutcome::kPaused;
        set("error", "Download paused");
      } else {
        r.outcome = RunOutcome::kFailed;
        set("error", StoppedMessage("The update stopped: ", applied.error().text()));
      }
      return r;
    }
  }

  state.Version = m->Version;
  (void)state.Save(options.dir);
  r.outcome = RunOutcome::kReady;
  set("ready", "Ready to play");
  return r;
}

}  // namespace update
