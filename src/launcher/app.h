// The application object shared by the window's page functions and the
// background tasks (update runs, news, delayed closes), and the page bridge
// through which events reach the page.
//
// Threads: the window thread runs start-up, the loop, every page function
// and every dispatched function. Background tasks reach the page only
// through emit, setState and close, which any thread may call. `mu` of App
// guards state, message and cancel; `mu` of ui guards ready, queued and
// closed; neither is held while the other is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "launcher/config.h"
#include "manifest/manifest.h"
#include "update/source.h"
#include "update/state.h"

namespace webview {
class Host;
}

namespace launcher {

// The page bridge.
class ui {
 public:
  explicit ui(webview::Host* w) : w_(w) {}
  // Sends an event to the page (queued until pageReady; dropped after close).
  // Callable from any thread.
  void emit(const std::string& name, const nlohmann::json& data);
  // Marks the bridge closed and ends the window's loop on the window thread.
  void close();
  // Called by the page function pageReady: delivers the queued scripts.
  void markReady();
  // Runs `fn` on the window thread unless the bridge is closed; returns
  // whether it was handed over. Callable from any thread.
  bool dispatch(std::function<void()> fn);
  // Marks the bridge closed and forgets the host, which is about to be
  // destroyed; nothing reaches the host afterwards.
  void detach();

 private:
  webview::Host* w_;
  std::mutex mu_;
  bool ready_ = false;
  std::vector<std::string> queued_;
  bool closed_ = false;
};

// Closes `bridge` (when not null) from a detached thread after `delay`: the
// delayed close after an install or a game start.
void closeAfter(ui* bridge, std::chrono::milliseconds delay);

struct App {
  // Filled by start-up.
  config cfg;
  std::string key;  // 32-byte release key
  std::string exe;  // resolved path of the running executable
  std::string dir;  // its folder, the install folder when installed
  bool installed = false;
  bool autoUpdate = false;

  // Window mode.
  ui* bridge = nullptr;  // null outside window mode
  webview::Host* host = nullptr;  // the window, while window mode runs
  std::string mode;               // "install" or "launcher", for appInfo
  std::mutex mu;         // guards state, message, cancel
  std::string state;
  std::string message;
  std::function<void()> cancel;  // set exactly while an update run is active
  std::string release;           // version of the last release list fetched

  // Window mode: runs the window until it closes; returns the exit code.
  int run();

  void setState(const std::string& state, const std::string& message);
  // One update run (a repair when `full`); returns at once when one is active.
  void update(bool full);
  common::Status replaceSelf(std::stop_token stop, const update::Source& src,
                             const std::string& sha256, int64_t size, bool gzip);
  nlohmann::json serverStatus();
  common::Status play();

  // The steps of an update run after the files are in place. They come with
  // the client-text and shortcut features; until then they do nothing.
  void applyClientTexts(std::stop_token stop, const manifest::Manifest& m, update::State& state);
  void ensureShortcuts();

  // Binds the page functions into `w` in their fixed order; the first
  // failure is returned.
  common::Status bindAll(webview::Host& w);
  // The object the page function appInfo returns.
  nlohmann::json appInfo();
};

// The folder for per-user program data (LOCALAPPDATA on Windows; on Linux
// $LOCALAPPDATA when set, else $XDG_DATA_HOME, else ~/.local/share).
std::string localAppData();
// The proposed install folder: localAppData()/Programs/<name>.
std::string defaultDir(const config& cfg);
// Whether the value of QUILLFEN_DEBUG (null when unset) turns the view's
// developer tools on: exactly "1".
bool debugRequested(const char* value);
// Whether openLink may open `url`: "http://" or "https://" (exact case) and
// longer than 7 characters.
bool linkAllowed(const std::string& url);
// The free-space test of an update run: the message when `free_bytes` is
// fewer than twice `bytes_total` plus 200,000,000, else empty.
std::string freeSpaceProblem(uint64_t free_bytes, int64_t bytes_total);

// The client build number from DIR/version.dat (bytes 4..7, little-endian),
// 0 when the file is missing or shorter than 8 bytes.
uint32_t clientVersion(const std::string& dir);

// Start-up helpers shared with the other modes.
[[noreturn]] void fatal(const std::string& title, const std::string& text);
bool fileExists(const std::string& path);
bool samePath(const std::string& a, const std::string& b);

// The local page server: serves the built-in page under a random prefix on
// 127.0.0.1 and returns the base address ("http://127.0.0.1:PORT/<32 hex>/").
// The server runs on background threads until the process ends.
common::Result<std::string> serveUI();

// The files of the page (paths relative to the ui folder, e.g. "index.html",
// "art/logo.png"), built into the executable.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};
const std::vector<EmbeddedFile>& UIFiles();

}  // namespace launcher
