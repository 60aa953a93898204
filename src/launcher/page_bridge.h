// The page bridge: the one road by which events reach the page. Events are
// scripts evaluated in the page ("window.onEvent && window.onEvent(NAME,
// DATA)"); they are queued until the page calls pageReady, then handed to
// the web view host in the order they were emitted, and dropped once the
// bridge is closed. closeAfter is the delayed close after an installation or
// a game start.
//
// Threads: emit, close and dispatch may be called from any thread; the
// scripts and dispatched functions run on the window thread. `mu_` guards
// ready_, queued_, closed_ and w_; no script runs under it, and it is never
// held together with the application object's lock.
//
// Testing aid: when the environment variable QUILLFEN_TEST_EVENTS names a
// file, every event script handed to the page is also appended to that file
// as one line, the event's JSON name and JSON data separated by a comma (so
// "[" + line + "]" is a JSON array). Unset, it costs one getenv at start.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace webview {
class Host;
}

namespace launcher {

class PageBridge {
 public:
  // A bridge to the page shown by `w`, collecting events until markReady.
  explicit PageBridge(webview::Host* w) : w_(w) {}
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Sends an event to the page (queued until markReady; dropped after close).
  void emit(const std::string& name, const nlohmann::json& data);
  // Marks the bridge closed and ends the window's loop on the window thread.
  // Only the first call does anything.
  void close();
  // Called by the page function pageReady: delivers the queued events, in
  // order; later events go straight to the page.
  void markReady();
  // Runs `fn` on the window thread unless the bridge is closed; returns
  // whether it was handed over.
  bool dispatch(std::function<void()> fn);
  // Marks the bridge closed and forgets the host, which is about to be
  // destroyed; nothing reaches the host afterwards.
  void detach();

 private:
  std::mutex mu_;
  webview::Host* w_;
  bool ready_ = false;
  std::vector<std::string> queued_;
  bool closed_ = false;
};

// Closes `bridge` (when not null) from a detached thread after `delay`.
void closeAfter(PageBridge* bridge, std::chrono::milliseconds delay);

}  // namespace launcher
