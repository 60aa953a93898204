// The launcher window's update run (App::update) and the launcher's
// replacement of its own executable (App::replaceSelf). The steps and their
// texts are the engine's run (update/run.h); this file adds what only the
// launcher does: the single active run and its cancellation, the test for a
// running game, the self-replacement, the client texts and shortcuts, and
// the page's "state" and "progress" events.
//
// Threads: a run executes on its own detached background thread, started by
// a page function; the check and apply steps add their own workers, which
// call the progress callback. `mu_` guards `cancel_`, which is set exactly
// while a run is active; `release_` is written only by the active run.
#include <filesystem>
#include <string>
#include <system_error>

#include "common/error.h"
#include "common/files.h"
#include "common/strings.h"
#include "launcher/app.h"
#include "launcher/client.h"
#include "launcher/page_bridge.h"
#include "launcher/progress_json.h"
#include "launcher/self_replace.h"
#include "update/apply.h"
#include "update/run.h"
#include "update/speed_setting.h"
#include "winx/disk.h"
#include "winx/process.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;


}  // namespace

void App::update(bool full) {
  // The page of a copy that is not installed offers no update; a call all
  // the same would fill the folder the launcher was downloaded to.
  if (!installed) {
    setState("install", "This copy of the launcher is not installed. Install the game first.");
    return;
  }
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

  update::RunOptions options;
  options.dir = fs::path(dir);
  options.files = cfg.Files;
  options.public_key = key;
  options.full = full;
  options.self = fs::path(exe);
  options.free_space = [](const fs::path& folder) { return winx::FreeSpace(folder.string()); };
  // The kept limit, followed while the run goes on: a change from the
  // page's menu or from `quillfen-tool limit-rate` applies to the transfers
  // under way.
  update::SpeedSettingWatcher speed_setting(fs::path(dir), limiter_, keptSpeedLimit());
  options.limiter = limiter_;

  update::RunHooks hooks;
  hooks.game_running = [this] { return clientRunning(dir); };
  hooks.fetched = [this](const manifest::Manifest& m) { release_ = m.Version; };
  hooks.replace_self = [this](std::stop_token stop, const update::Source& src,
                              const manifest::Launcher& l) {
    return replaceSelf(stop, src, l.SHA256, l.Size, l.Gzip);
  };
  hooks.after_apply = [this](std::stop_token stop, const manifest::Manifest& m,
                             update::State& state) {
    applyClientTexts(stop, m, state);
    ensureShortcuts();
  };

  update::RunCallbacks callbacks;
  callbacks.state = [this](std::string_view state, std::string_view message) {
    setState(std::string(state), std::string(message));
  };
  callbacks.progress = [this](const update::Progress& p) {
    if (bridge_ != nullptr) bridge_->emit("progress", ProgressJSON(p));
  };
  (void)update::Run(run.get_token(), options, hooks, callbacks);
}

common::Status App::replaceSelf(std::stop_token stop, const update::Source& src,
                                const std::string& sha256, int64_t size, bool gzip) {
  const SelfReplacementNames names = SelfReplacementPaths(fs::path(dir), cfg.Exe);
  const fs::path running(exe);

  if (auto st = update::DownloadTo(stop, src, sha256, size, gzip, names.fresh); !st) return st;
  // The download arrives as a plain file; give it the running launcher's
  // permissions so that it can be started (a no-op where files carry no
  // execute bit).
  std::error_code ec;
  auto perms = fs::status(running, ec).permissions();
  if (!ec) fs::permissions(names.fresh, perms, ec);
  internal::selfReplacementPoint("downloaded");

  if (auto st = SwapInNewLauncher(running, names); !st) return st;
  if (auto st = winx::Start(names.target.string(), {}, dir); !st) {
    // The new launcher does not run (a file the system refuses to start,
    // an antivirus holding it): put the working one back under its own
    // name, so that the player's shortcut still starts a launcher, and drop
    // the new one; the next run downloads it again.
    TakeOutNewLauncher(running, names);
    return st;
  }
  internal::selfReplacementPoint("started");
  if (bridge_ != nullptr) bridge_->close();
  return common::Ok();
}

// App::ensureShortcuts is in shortcuts.cc.

int64_t App::keptSpeedLimit() {
  std::lock_guard lock(limit_mu_);
  return unsaved_limit_ ? *unsaved_limit_ : update::LoadSpeedLimit(fs::path(dir));
}

int64_t App::speedLimit() {
  // Between runs the file may have been changed by the tool; during a run
  // the run's watcher keeps the limiter up to date.
  if (!updating()) limiter_->SetRate(keptSpeedLimit());
  return limiter_->rate();
}

common::Status App::setSpeedLimit(int64_t bytes_per_second) {
  std::lock_guard lock(limit_mu_);
  limiter_->SetRate(bytes_per_second);
  common::Status st = update::SaveSpeedLimit(fs::path(dir), limiter_->rate());
  if (st) {
    unsaved_limit_.reset();
  } else {
    unsaved_limit_ = limiter_->rate();
  }
  return st;
}

}  // namespace launcher
