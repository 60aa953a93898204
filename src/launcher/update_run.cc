// One update run of the launcher window (App::update) and the launcher's
// replacement of its own executable (App::replaceSelf). A run brings the
// install folder to the published release and reports every step to the
// page as a "state" event, with "progress" events from the check and the
// downloads.
//
// Threads: a run executes on its own detached background thread, started by
// a page function; the check and apply steps add their own workers, which
// call the progress callback. `mu_` guards `cancel_`, which is set exactly
// while a run is active; `release_` is written only by the active run.
#include "launcher/update_run.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "common/error.h"
#include "common/files.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "launcher/app.h"
#include "launcher/client.h"
#include "launcher/page_bridge.h"
#include "launcher/progress_json.h"
#include "update/apply.h"
#include "update/check.h"
#include "update/run.h"
#include "winx/disk.h"
#include "winx/process.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSpareBytes = 200000000;

// A message followed by an error text cut for the page, as the headless run
// words it.
std::string WithReason(const std::string& message, const common::Error& e) {
  return update::StoppedMessage(message, e.text());
}

}  // namespace

std::string freeSpaceProblem(uint64_t free_bytes, int64_t bytes_total) {
  const uint64_t need = 2 * static_cast<uint64_t>(bytes_total);
  if (free_bytes >= need + kSpareBytes) return "";
  return common::Printf("Not enough free space: %.1f GB free, the update needs about %.1f GB.",
                        static_cast<double>(free_bytes) / 1e9, static_cast<double>(need) / 1e9);
}

void App::update(bool full) {
  std::stop_source run;
  {
    std::lock_guard lock(mu_);
    if (cancel_) return;
    cancel_ = [run]() mutable { run.request_stop(); };
  }
  // Every way out: forget the cancel function, then cancel the context.
  struct CleanUp {
    App* app;
    std::stop_source run;
    ~CleanUp() {
      {
        std::lock_guard lock(app->mu_);
        app->cancel_ = nullptr;
      }
      run.request_stop();
    }
  } clean_up{this, run};
  const std::stop_token stop = run.get_token();
  const fs::path folder(dir);

  if (clientRunning(dir)) {
    setState("ready", "The game is running. Close it to check for updates.");
    return;
  }

  setState("checking", "Looking for updates");
  const update::Source src = update::NewSource(cfg.Files, key);
  auto m = src.Fetch(stop, folder);
  if (!m) {
    if (stop.stop_requested()) {
      setState("error", "Stopped.");
    } else {
      setState("offline", "Cannot reach the update server");
    }
    return;
  }
  release_ = m->Version;

  if (m->launcher) {
    auto mine = crypto::HashFile(exe);
    if (mine && *mine != m->launcher->SHA256) {
      setState("updating", "Updating the launcher");
      auto st = replaceSelf(stop, src, m->launcher->SHA256, m->launcher->Size, m->launcher->Gzip);
      if (st) return;  // the window is closing; the new launcher carries on
      setState("error", WithReason("The launcher could not update itself: ", st.error()));
      return;
    }
  }

  update::State state = update::LoadState(folder);
  setState("checking", full ? "Checking every game file" : "Checking the game files");
  auto progress = [this](const update::Progress& p) {
    if (bridge_ != nullptr) bridge_->emit("progress", ProgressJSON(p));
  };
  auto plan = update::Check(stop, folder, *m, state, full, progress);
  if (!plan) {
    setState("error", WithReason("The check stopped: ", plan.error()));
    return;
  }

  if (!plan->Download.empty() || !plan->Remove.empty()) {
    if (auto free_bytes = winx::FreeSpace(dir)) {
      std::string problem = freeSpaceProblem(*free_bytes, plan->BytesTotal);
      if (!problem.empty()) {
        setState("error", problem);
        return;
      }
    }
    setState("updating",
             common::Printf("Downloading %d files", static_cast<int>(plan->Download.size())));
    auto applied = update::Apply(stop, src, folder, *m, *plan, state, progress);
    // Saved either way, so that finished files count as done next time.
    (void)state.Save(folder);
    if (!applied) {
      if (stop.stop_requested()) {
        setState("error", "Download paused");
      } else {
        setState("error", WithReason("The update stopped: ", applied.error()));
      }
      return;
    }
  }

  state.Version = m->Version;
  (void)state.Save(folder);
  applyClientTexts(stop, *m, state);
  ensureShortcuts();
  setState("ready", "Ready to play");
}

common::Status App::replaceSelf(std::stop_token stop, const update::Source& src,
                                const std::string& sha256, int64_t size, bool gzip) {
  const fs::path folder(dir);
  const std::string stem = ExeStem(cfg.Exe);
  const fs::path fresh = folder / (stem + ".new.exe");
  const fs::path old = folder / (stem + ".old.exe");
  const fs::path target = folder / cfg.Exe;

  if (auto st = update::DownloadTo(stop, src, sha256, size, gzip, fresh); !st) return st;
  // The download arrives as a plain file; give it the running launcher's
  // permissions so that it can be started (a no-op where files carry no
  // execute bit).
  std::error_code ec;
  auto perms = fs::status(exe, ec).permissions();
  if (!ec) fs::permissions(fresh, perms, ec);

  fs::remove(old, ec);
  if (auto st = common::Rename(exe, old); !st) {
    fs::remove(fresh, ec);
    return st;
  }
  if (auto st = common::Rename(fresh, target); !st) {
    (void)common::Rename(old, exe);
    return st;
  }
  if (auto st = winx::Start(target.string(), {}, dir); !st) return st;
  if (bridge_ != nullptr) bridge_->close();
  return common::Ok();
}

// Making sure the shortcuts exist comes with the shortcut feature.
void App::ensureShortcuts() {}

}  // namespace launcher
