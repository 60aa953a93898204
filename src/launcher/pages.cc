// The table of page functions (bindAll); the functions themselves are in
// the page_*.cc files, one per feature.
#include "launcher/pages.h"

#include <utility>

#include "webview/bind.h"
#include "webview/webview.h"

namespace launcher::page {
namespace {

// Binds page functions in the order of the calls, stopping at the first
// failure. A function receives what its first parameters ask for (the
// application object, the window, both, or neither), then the page's arguments,
// decoded and checked by webview::Bind.
class Table {
 public:
  Table(App& app, webview::Host& w) : app_(app), w_(w) {}

  template <class R, class... A>
  void add(const char* name, R (*fn)(App&, A...)) {
    bind(name, [app = &app_, fn](A... args) -> R { return fn(*app, std::move(args)...); });
  }
  template <class R, class... A>
  void add(const char* name, R (*fn)(App&, webview::Host&, A...)) {
    bind(name, [app = &app_, w = &w_, fn](A... args) -> R {
      return fn(*app, *w, std::move(args)...);
    });
  }
  template <class R, class... A>
  void add(const char* name, R (*fn)(webview::Host&, A...)) {
    bind(name, [w = &w_, fn](A... args) -> R { return fn(*w, std::move(args)...); });
  }
  template <class R, class... A>
  void add(const char* name, R (*fn)(A...)) {
    bind(name, fn);
  }

  common::Status status() const { return status_; }

 private:
  template <class F>
  void bind(const char* name, F fn) {
    if (status_) status_ = webview::Bind(w_, name, std::move(fn));
  }

  App& app_;
  webview::Host& w_;
  common::Status status_ = common::Ok();
};

}  // namespace

common::Status bindAll(App& app, webview::Host& w) {
  Table t(app, w);
  t.add("appInfo", appInfo);
  t.add("pageReady", pageReady);
  t.add("browse", browse);
  t.add("install", install);
  t.add("updateGame", updateGame);
  t.add("repairGame", repairGame);
  t.add("cancelUpdate", cancelUpdate);
  t.add("play", play);
  t.add("openFolder", openFolder);
  t.add("getOptions", getOptions);
  t.add("saveOptions", saveOptions);
  t.add("uninstall", uninstall);
  t.add("serverStatus", serverStatus);
  t.add("loadNews", loadNews);
  t.add("dragWindow", dragWindow);
  t.add("minimizeWindow", minimizeWindow);
  t.add("closeWindow", closeWindow);
  t.add("openLink", openLink);
  return t.status();
}

}  // namespace launcher::page
