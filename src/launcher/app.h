// The application object: what start-up found (configuration, release key,
// executable, install folder), the launcher's state and message as the page
// sees them, the active update run's cancel function and the window's page
// bridge. Window mode (window.h), the page functions (pages.h), the update
// run (update_run.cc) and the installer share it.
//
// Threads: start-up fills the public fields on the first thread before any
// other thread exists; afterwards they are only read (tests change them
// between runs). The window thread sets the bridge and the mode before the
// page can call anything. Background tasks reach the page only through
// setState and the bridge's emit and close. `mu_` guards state_, message_
// and cancel_ and is never held together with the bridge's lock; `release_`
// is written only by the active update run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "launcher/config.h"
#include "manifest/manifest.h"
#include "update/source.h"
#include "update/state.h"

namespace launcher {

class PageBridge;

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- What start-up found ----
  config cfg;
  std::string key;  // 32-byte release key
  std::string exe;  // resolved path of the running executable
  std::string dir;  // its folder, the install folder when installed
  bool installed = false;
  // Window thread only: set for an installed copy; the first pageReady
  // clears it and starts the automatic update.
  bool autoUpdate = false;

  // ---- The window ----
  // The page bridge of the window; null outside window mode (then state
  // changes reach no page).
  void setBridge(PageBridge* bridge) { bridge_ = bridge; }
  PageBridge* bridge() const { return bridge_; }
  // Fixes the mode that appInfo reports when the window starts: "launcher"
  // for an installed copy, else "install", and then the state is "install"
  // too (set without an event).
  void fixMode();
  // The mode fixed by fixMode; before it, what `installed` says.
  std::string mode() const;

  // ---- State ----
  // Records the state and its message and sends them to the page as a
  // "state" event with the release of the last list fetched and the client
  // build number. Any thread.
  void setState(const std::string& state, const std::string& message);
  // The current state ("" before the first). Any thread.
  std::string state() const;

  // ---- Update runs ----
  // One update run (a repair when `full`) on the calling thread; returns at
  // once when another run is active. A copy that is not installed runs none:
  // it announces state "install" with a message saying so.
  void update(bool full);
  // Tells the active run, if any, to stop; returns at once.
  void cancelUpdate();
  // Whether an update run is active.
  bool updating() const;

  // ---- Download speed limit ----
  // The limit of every download of the update runs, kept in the data folder
  // (settings.json, update/speed_setting.h) and shared with the active run,
  // so a change applies to the transfers under way; a run also follows
  // changes of the file by `quillfen-tool limit-rate`. Bytes per second, 0
  // for none. Any thread.
  int64_t speedLimit();
  // Sets and keeps the limit; an error when it cannot be kept (the limit
  // still applies, in place of the file's, until the launcher ends or a
  // later choice is kept).
  common::Status setSpeedLimit(int64_t bytes_per_second);

 private:
  // The steps of an update run that replace the launcher itself and, after
  // the files are in place, merge the client texts and make the shortcuts
  // (update_run.cc).
  common::Status replaceSelf(std::stop_token stop, const update::Source& src,
                             const std::string& sha256, int64_t size, bool gzip);
  void applyClientTexts(std::stop_token stop, const manifest::Manifest& m, update::State& state);
  void ensureShortcuts();

  PageBridge* bridge_ = nullptr;
  std::string mode_;  // window thread

  mutable std::mutex mu_;
  std::string state_;
  std::string message_;
  std::function<void()> cancel_;  // set exactly while an update run is active

  std::string release_;  // version of the last release list fetched

  // The limit a run starts with: the file's, or the last choice that could
  // not be kept.
  int64_t keptSpeedLimit();
  std::mutex limit_mu_;
  std::optional<int64_t> unsaved_limit_;  // guarded by limit_mu_
  const std::shared_ptr<update::RateLimiter> limiter_ = std::make_shared<update::RateLimiter>();
};

}  // namespace launcher
