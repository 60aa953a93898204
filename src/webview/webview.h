// The web view host: a top-level window with an embedded web view that shows
// one page and lets it call launcher functions by name. Backends:
// webview_gtk.cc (WebKitGTK) and webview_win.cc (WebView2), which share the
// page bridge (bridge.h) and the dispatch queue (dispatch_queue.h).
//
// Threads: the creating thread is the window thread. Navigate, Eval,
// Terminate, SetSize and the bound functions run only there; Dispatch may be
// called from any thread and queues a function for the window thread, where
// queued functions run in queue order. Nothing runs after Run has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace webview {

struct Options {
  bool debug = false;         // context menus and developer tools
  std::string user_data_dir;  // the view's profile folder
  bool auto_focus = true;
  std::string title;
  int width = 1120;
  int height = 680;
  int icon_resource = 1;
  // The window's icon as PNG bytes, for hosts that take the icon from the
  // window rather than from the executable's resources; empty: none.
  std::string icon_png;
  // The colour (0xRRGGBB) of the window and of the view until the page
  // paints, so that the window does not flash white while it loads.
  uint32_t background = 0xffffff;
  bool centred = true;
  // Only addresses under this origin may be shown; every other navigation is
  // refused and handed to `on_foreign_navigation` (e.g. to open in a browser).
  // Empty: the origin of the first Navigate. Refusals cover every frame,
  // links, location changes, form posts, redirects and window.open; only
  // http: and https: addresses are handed on, on the window thread, behind
  // what is already queued there. Bound functions are defined only in the
  // top frame of pages of this origin and run only for calls from them.
  std::string allowed_origin;
  std::function<void(const std::string& url)> on_foreign_navigation;
};

// A bound function: it receives the call's arguments as a JSON array and
// returns the value to resolve the promise with (null for none) or an error,
// whose text rejects the promise. Argument-count and type checks happen in
// typed binding helpers (bind.h), which reply "function arguments mismatch" or
// the decoder's text.
using Binding = std::function<common::Result<nlohmann::json>(const nlohmann::json& args)>;

// A bound function that answers later, for work that must not hold the
// window thread (a network probe): it runs on the window thread like any
// other, receives the arguments and an Answer, and returns at once; the
// Answer may be called once from any thread, with what a Binding would
// return, and the reply reaches the page through the window thread. Further
// calls of an Answer are ignored.
using Answer = std::function<void(common::Result<nlohmann::json> result)>;
using LaterBinding = std::function<void(const nlohmann::json& args, Answer answer)>;

enum Hint { kHintNone = 0, kHintFixed = 1 };

class Host {
 public:
  virtual ~Host() = default;
  virtual void SetSize(int width, int height, Hint hint) = 0;
  // The native window (GtkWindow* / HWND).
  virtual void* Window() = 0;
  // Before Navigate. Fails when the name is already bound.
  virtual common::Status Bind(const std::string& name, Binding fn) = 0;
  // The same for a function that answers later.
  virtual common::Status BindLater(const std::string& name, LaterBinding fn) = 0;
  virtual void Navigate(const std::string& url) = 0;
  virtual void Eval(const std::string& script) = 0;
  // The message loop; returns after Terminate or when the window is closed.
  virtual void Run() = 0;
  // Makes Run return (at once when called before Run). Functions dispatched
  // behind it, and after it, are dropped.
  virtual void Terminate() = 0;
  virtual void Dispatch(std::function<void()> fn) = 0;
  // Asks the window to come to the front (restore and raise).
  virtual void Present() = 0;
};

// The host, or null when the platform's web view cannot be started (no
// display, missing runtime).
std::unique_ptr<Host> Create(const Options& options);

}  // namespace webview
