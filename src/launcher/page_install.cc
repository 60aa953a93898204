// The page functions of installing and uninstalling: the folder picker
// (browse), INSTALL (install) and the uninstall button (uninstall). The
// installer and the uninstaller themselves are the window-less modes
// (modes.h); the folder picker is not part of this build yet and says so.
#include <chrono>

#include "launcher/modes.h"
#include "launcher/page_bridge.h"
#include "launcher/pages.h"
#include "winx/process.h"

namespace launcher::page {
namespace {

constexpr auto kCloseAfterInstall = std::chrono::milliseconds(300);

}  // namespace

common::Result<std::string> browse(App&, const std::string&) {
  return common::Fail("Choosing a folder is not available in this build yet.");
}

std::string install(App& app, const std::string& folder, bool desktop) {
  auto done = launcher::install(app, folder, desktop);
  if (!done) return done.error().text();
  closeAfter(app.bridge(), kCloseAfterInstall);
  return "";
}

void uninstall(App& app) {
  // The uninstaller waits for nothing; a failure to start it still closes
  // the window, as the user asked to leave.
  (void)winx::Start(app.exe, {"--uninstall"}, app.dir);
  closeWindow(app);
}

}  // namespace launcher::page
