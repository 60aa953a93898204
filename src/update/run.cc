// The update run; see run.h.
#include "update/run.h"

#include "common/files.h"
#include "common/arith.h"
#include <algorithm>
#include <thread>

#include "common/strings.h"
#include "crypto/crypto.h"
#include "update/apply.h"
#include "update/check.h"
#include "update/paths.h"
#include "update/freshness.h"

namespace update {

std::string StoppedMessage(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + common::Ellipsize(text, 180);
}

std::string FreeSpaceMessage(uint64_t free_bytes, int64_t bytes_total) {
  // Twice a signed total always fits; the spare on top is held at the
  // largest value rather than wrapping to a small need.
  const uint64_t twice = 2 * static_cast<uint64_t>(bytes_total < 0 ? 0 : bytes_total);
  if (free_bytes >= common::AddSat(twice, uint64_t{200000000})) return "";
  return common::Printf("Not enough free space: %.1f GB free, the update needs about %.1f GB.",
                        static_cast<double>(free_bytes) / 1e9, static_cast<double>(twice) / 1e9);
}

namespace {

std::string Amount(int64_t n) {
  const double v = static_cast<double>(n);
  if (n >= 1000000000) return common::Printf("%.2f GB", v / 1e9);
  if (n >= 1000000) return common::Printf("%.1f MB", v / 1e6);
  if (n >= 1000) return common::Printf("%.1f kB", v / 1e3);
  return common::Printf("%lld B", static_cast<long long>(n));
}

std::string Files(size_t n) { return n == 1 ? "1 file" : std::to_string(n) + " files"; }

}  // namespace

std::string PlanSummary(const Plan& plan) {
  std::string s = plan.Download.empty()
                      ? std::string("nothing to download")
                      : Files(plan.Download.size()) + " to download (" +
                            Amount(std::max<int64_t>(0, plan.BytesTotal)) + ")";
  if (!plan.Remove.empty()) s += ", " + Files(plan.Remove.size()) + " to remove";
  return s;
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

  // One run per game folder at a time, whoever runs it (the launcher,
  // quillfen-tool update): a second one refuses at once instead of writing
  // the same files and the same state file. A folder where the lock cannot
  // even be made (a read-only one) runs unlocked; its run fails on its own.
  common::FileLock folder_lock;
  {
    std::error_code ec;
    std::filesystem::create_directories(DataDir(options.dir), ec);
    auto lock = common::FileLock::TryLock(DataDir(options.dir) / "update.lock");
    if (lock) {
      folder_lock = std::move(*lock);
    } else if (lock.error().Is(common::kLockHeld)) {
      return fail(RunOutcome::kBusy, "error", kBusyMessage, lock.error());
    }
  }

  set(RunOutcome::kFailed, "checking", "Looking for updates");
  Source src = NewSource(options.files, options.public_key);
  if (options.client) src.Client = options.client;
  src.read_only = options.dry_run;
  src.limiter = options.limiter;

  // While the release list is fetched and verified, a task of its own reads
  // the state file and, for an ordinary check, looks at every file that it
  // records, so that the check finds those looks ready (a repair opens every
  // file anyway). Nothing of the list is used before it is verified, and
  // nothing changes the state before the check. Every way out of the run
  // below stops that task and waits for it (the thread's end asks it to
  // stop), and so does a stop of the run.
  r.memory = std::make_shared<RunMemory>();
  State& state = r.memory->state;
  Sightings seen;
  std::jthread reader([&](std::stop_token reading) {
    state = LoadState(options.dir);
    if (!options.full) seen = LookAhead(reading, options.dir, state.Files);
  });
  std::stop_callback stop_reading(stop, [&reader] { reader.request_stop(); });

  auto m = src.Fetch(stop, options.dir);
  if (!m) {
    // The failure's own text is kept for the caller's log, never shown.
    if (stop.stop_requested()) return fail(RunOutcome::kStopped, "error", "Stopped.", m.error());
    // A replayed or frozen list: the game stays playable as when offline,
    // with a text that says what happened.
    if (m.error().Is(kRolledBack)) {
      return fail(RunOutcome::kOffline, "offline", kRolledBackMessage, m.error());
    }
    if (m.error().Is(kExpired)) {
      return fail(RunOutcome::kOffline, "offline", kExpiredMessage, m.error());
    }
    return fail(RunOutcome::kOffline, "offline", "Cannot reach the update server", m.error());
  }
  // The list lives on in the run's memory, which the caller may keep.
  r.memory->release = std::move(*m);
  const manifest::Manifest& release = r.memory->release;
  r.version = release.Version;
  if (hooks.fetched) hooks.fetched(release);

  if (release.launcher && hooks.replace_self && !options.dry_run) {
    auto mine = crypto::HashFile(options.self);
    if (mine && *mine != release.launcher->SHA256) {
      set(RunOutcome::kFailed, "updating", "Updating the launcher");
      auto replaced = hooks.replace_self(stop, src, *release.launcher);
      if (replaced) {
        r.outcome = RunOutcome::kReplaced;  // the new launcher carries on
        return r;
      }
      return fail(RunOutcome::kSelfFailed, "error",
                  StoppedMessage("The launcher could not update itself: ", replaced.error().text()),
                  replaced.error());
    }
  }

  reader.join();
  const uint64_t loaded_changes = state.Files.Changes();
  const std::string loaded_version = state.Version;
  set(RunOutcome::kFailed, "checking",
      options.full ? "Checking every game file" : "Checking the game files");
  auto plan = Check(stop, options.dir, release, state, options.full, callbacks.progress,
                    options.full ? nullptr : &seen);
  std::vector<Sightings::Sight>().swap(seen.at);
  if (!plan) {
    return fail(RunOutcome::kCheckStopped, "error",
                StoppedMessage("The check stopped: ", plan.error().text()), plan.error());
  }
  r.downloads = static_cast<int64_t>(plan->Download.size());
  r.removals = static_cast<int64_t>(plan->Remove.size());
  r.plan = *plan;
  if (options.dry_run) {
    // The state records the check refreshed in memory are dropped unsaved.
    set(RunOutcome::kPlanned, "ready", "Nothing was changed (dry run)");
    return r;
  }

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
    if (callbacks.progress) {
      // The cost up front: the first "download" report, before any transfer.
      Progress first;
      first.Phase = "download";
      first.FilesTotal = static_cast<int64_t>(plan->Download.size());
      first.BytesTotal = plan->BytesTotal;
      first.Detail = PlanSummary(*plan);
      callbacks.progress(first);
    }
    Status applied = Apply(stop, src, options.dir, release, *plan, state, callbacks.progress);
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

  state.Version = release.Version;
  // A state read from its file and left as it was needs no writing: the
  // file already says the same (an up-to-date folder writes nothing).
  if (!state.FromFile || state.Files.Changes() != loaded_changes ||
      state.Version != loaded_version) {
    (void)state.Save(options.dir);
  }
  if (hooks.after_apply) hooks.after_apply(stop, release, state);
  set(RunOutcome::kReady, "ready", "Ready to play");
  return r;
}

}  // namespace update
