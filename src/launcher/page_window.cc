// The page functions of the window: the page draws its own title bar, whose
// buttons and drag area call these.
#include "launcher/page_bridge.h"
#include "launcher/pages.h"
#include "launcher/platform.h"
#include "webview/webview.h"
#include "winx/window.h"

namespace launcher::page {

void dragWindow(webview::Host& w) { winx::StartDrag(w.Window()); }

void minimizeWindow(webview::Host& w) { MinimizeWindow(w.Window()); }

void closeWindow(App& app) {
  if (app.bridge() != nullptr) app.bridge()->close();
}

}  // namespace launcher::page
