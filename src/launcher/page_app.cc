// The page functions of the launcher itself: what the page starts from
// (appInfo), the page being ready (pageReady, which also starts the
// automatic update), and the two ways out to the desktop: the install folder
// (openFolder) and web links (openLink).
#include <string>

#include "launcher/client.h"
#include "launcher/config.h"
#include "launcher/folders.h"
#include "launcher/page_bridge.h"
#include "launcher/pages.h"
#include "winx/dialogs.h"
#include "winx/disk.h"

namespace launcher::page {

nlohmann::json appInfo(App& app) {
  const config& cfg = app.cfg;
  const std::string proposed = defaultDir(cfg);
  double free_gb = 0;
  if (auto free_bytes = winx::FreeSpace(proposed)) free_gb = static_cast<double>(*free_bytes) / 1e9;
  return {{"mode", app.mode()},
          {"name", cfg.Name},
          {"title", cfg.Title},
          {"version", std::string(LauncherVersion())},
          {"dir", app.dir},
          {"defaultDir", proposed},
          {"news", cfg.News},
          {"needGB", cfg.NeedGB},
          {"freeGB", free_gb},
          {"clientVersion", clientVersion(app.dir)}};
}

void pageReady(App& app) {
  if (app.bridge() != nullptr) app.bridge()->markReady();
  // Once: a reloaded page finds the flag cleared.
  if (app.autoUpdate) {
    app.autoUpdate = false;
    updateGame(app);
  }
}

void openFolder(App& app) { winx::Open(app.dir); }

bool linkAllowed(const std::string& url) {
  return url.size() > 7 && (url.starts_with("http://") || url.starts_with("https://"));
}

void openLink(const std::string& url) {
  if (linkAllowed(url)) winx::Open(url);
}

}  // namespace launcher::page
