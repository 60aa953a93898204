// The page functions of installing and uninstalling: the folder picker
// (browse), INSTALL (install) and the uninstall button (uninstall). The
// installer and the uninstaller themselves are in modes_install.cc and
// modes_uninstall.cc, shared with the window-less modes.
#include <chrono>

#include "launcher/modes.h"
#include "launcher/page_bridge.h"
#include "launcher/pages.h"
#include "webview/webview.h"
#include "winx/folder_picker.h"
#include "winx/process.h"

namespace launcher::page {
namespace {

constexpr auto kCloseAfterInstall = std::chrono::milliseconds(300);

}  // namespace

std::string browse(App& app, webview::Host& w, const std::string& start) {
  return winx::BrowseFolder(w.Window(), "Choose where to install " + app.cfg.Title, start);
}

std::string install(App& app, const std::string& folder, bool desktop) {
  auto done = launcher::install(app, folder, desktop);
  if (!done) return done.error().text();
  closeAfter(app.bridge(), kCloseAfterInstall);
  return "";
}

void uninstall(App& app) {
  // The uninstaller waits for this window to end; a failure to start it
  // still closes the window, as the user asked to leave.
  (void)winx::Start(app.exe, {"--uninstall"}, app.dir);
  closeWindow(app);
}

}  // namespace launcher::page
