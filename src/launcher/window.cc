// Window mode (runWindow); see window.h.
//
// Threads: everything here runs on the window thread. The page bridge lives
// until the process ends, because background tasks may still hold it after
// the window is gone; once the loop has ended it is detached, so that
// nothing reaches the destroyed host.
#include "launcher/window.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "launcher/folders.h"
#include "launcher/page_bridge.h"
#include "launcher/page_server.h"
#include "launcher/pages.h"
#include "launcher/platform.h"
#include "launcher/startup.h"
#include "webview/webview.h"
#include "winx/dialogs.h"
#include "winx/instance.h"
#include "winx/window.h"

namespace launcher {
namespace {

constexpr int kWidth = 1120;
constexpr int kHeight = 680;

// "scheme://host:port" of an address.
std::string OriginOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

}  // namespace

bool debugRequested(const char* value) { return value != nullptr && std::string(value) == "1"; }

int runWindow(App& app) {
  const config& cfg = app.cfg;
  // 1. The page server.
  auto base = serveUI();
  if (!base) fatal(cfg.Title, "The launcher cannot start its window: " + base.error().text());
  // 2-4. The view's profile folder, debug, the host.
  webview::Options opt;
  opt.debug = debugRequested(std::getenv("QUILLFEN_DEBUG"));
  opt.user_data_dir = viewDataDir(cfg);
  opt.auto_focus = true;
  opt.title = cfg.Title;
  opt.width = kWidth;
  opt.height = kHeight;
  opt.icon_resource = 1;
  opt.centred = true;
  opt.allowed_origin = OriginOf(*base);
  // Links leave the page only through openLink.
  opt.on_foreign_navigation = [](const std::string&) {};
  std::unique_ptr<webview::Host> w = webview::Create(opt);
  if (!w) {
    if (winx::Message(cfg.Title, MissingViewQuestion(), winx::kStyleWarnYesNo) == winx::kIDYES) {
      winx::Open(MissingViewHelpURL());
    }
    return 1;
  }
  // 6. Fixed size, no frame, fitted to the screen.
  w->SetSize(kWidth, kHeight, webview::kHintFixed);
  winx::Frameless(w->Window());
  winx::FitWindow(w->Window(), kWidth, kHeight);
  // 7. The bridge.
  auto* bridge = new PageBridge(w.get());
  app.setBridge(bridge);
  // 8. The mode.
  app.fixMode();
  // 9. The page functions.
  if (auto st = page::bindAll(app, *w); !st) {
    fatal(cfg.Title, "The launcher cannot start its window: " + st.error().text());
  }
  // 10. The page.
  w->Navigate(*base + "index.html");
  // Another start of the launcher asks this window to come forward.
  webview::Host* hw = w.get();
  winx::ServeBringToFront(cfg.Title, [bridge, hw] { bridge->dispatch([hw] { hw->Present(); }); });
  // 11. The loop.
  w->Run();
  // 12. Stop an active run; it ends on its own thread, unwaited.
  app.cancelUpdate();
  // 13. Nothing may reach the host once it is gone.
  bridge->detach();
  w.reset();
  return 0;
}

}  // namespace launcher
