// The update run; see run.h.
#include "update/run.h"

#include "common/strings.h"
#include "crypto/crypto.h"
#include "update/apply.h"
#include "update/check.h"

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

RunResult Run(std::stop_token stop, const RunOptions& options, const RunHooks& hooks,
              const RunCallbacks& callbacks) {
  RunResult r;
  auto set = [&](RunOutcome outcome, std::string state, std::string message) {
    r.outcome = outcome;
    r.state = std::move(state);
    r.message = std::move(message);
    if (callbacks.state) callbacks.state(r.state, r.message);
  };
  auto fail = [&](RunOutcome outcome, std::string state, std::string message,
                  const common::Error& e) {
    r.error = e;
    set(outcome, std::move(state), std::move(message));
    return r;
  };

  if (hooks.game_running && hooks.game_running()) {
    set(RunOutcome::kGameRunning, "ready", "The game is running. Close it to check for updates.");
    return r;
  }

  set(RunOutcome::kFailed, "checking", "Looking for updates");
  Source src = NewSource(options.files, options.public_key);
  if (options.client) src.Client = options.client;

  auto m = src.Fetch(stop, options.dir);
  if (!m) {
    // The failure's own text is kept for the caller's log, never shown.
    if (stop.stop_requested()) return fail(RunOutcome::kStopped, "error", "Stopped.", m.error());
    return fail(RunOutcome::kOffline, "offline", "Cannot reach the update server", m.error());
  }
  r.version = m->Version;
  if (hooks.fetched) hooks.fetched(*m);

  if (m->launcher && hooks.replace_self) {
    auto mine = crypto::HashFile(options.self);
    if (mine && *mine != m->launcher->SHA256) {
      set(RunOutcome::kFailed, "updating", "Updating the launcher");
      auto replaced = hooks.replace_self(stop, src, *m->launcher);
      if (replaced) {
        r.outcome = RunOutcome::kReplaced;  // the new launcher carries on
        return r;
      }
      return fail(RunOutcome::kSelfFailed, "error",
                  StoppedMessage("The launcher could not update itself: ", replaced.error().text()),
                  replaced.error());
    }
  }

  State state = LoadState(options.dir);
  set(RunOutcome::kFailed, "checking",
      options.full ? "Checking every game file" : "Checking the game files");
  auto plan = Check(stop, options.dir, *m, state, options.full, callbacks.progress);
  if (!plan) {
    return fail(RunOutcome::kCheckStopped, "error",
                StoppedMessage("The check stopped: ", plan.error().text()), plan.error());
  }
  r.downloads = static_cast<int64_t>(plan->Download.size());
  r.removals = static_cast<int64_t>(plan->Remove.size());

  if (!plan->Download.empty() || !plan->Remove.empty()) {
    // Only downloads need room; a plan of removals only is never refused.
    if (!plan->Download.empty() && options.free_space) {
      if (auto free = options.free_space(options.dir)) {
        std::string msg = FreeSpaceMessage(*free, plan->BytesTotal);
        if (!msg.empty()) {
          set(RunOutcome::kNoSpace, "error", msg);
          return r;
        }
      }
    }
    set(RunOutcome::kFailed, "updating",
        common::Printf("Downloading %lld files", static_cast<long long>(plan->Download.size())));
    Status applied = Apply(stop, src, options.dir, *m, *plan, state, callbacks.progress);
    // Saved either way, so that finished files count as done next time.
    (void)state.Save(options.dir);
    if (!applied) {
      if (stop.stop_requested()) {
        return fail(RunOutcome::kPaused, "error", "Download paused", applied.error());
      }
      return fail(RunOutcome::kFailed, "error",
                  StoppedMessage("The update stopped: ", applied.error().text()), applied.error());
    }
  }

  state.Version = m->Version;
  (void)state.Save(options.dir);
  if (hooks.after_apply) hooks.after_apply(stop, *m, state);
  set(RunOutcome::kReady, "ready", "Ready to play");
  return r;
}

}  // namespace update
