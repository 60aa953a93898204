// The installation's shortcuts: one in the Start menu and, when the user
// asked for it, one on the desktop, each made once per installation and
// recorded in the install record (winx::InstallInfo, the file install.json),
// so that a shortcut the user deleted stays deleted. The installer makes
// them first (modes_install.cc); App::ensureShortcuts checks again at the
// end of every successful update or repair run; the uninstaller removes
// both. On Linux the shortcuts are Desktop Entry files and show an icon file
// that the launcher writes into its data folder.
//
// Threads: the caller's (the installer's thread, or the update run's task).
// Each shortcut made blocks until it is written.
#pragma once

#include <string>

#include "launcher/config.h"
#include "winx/install_rules.h"

namespace launcher {

// Makes the shortcuts whose made flag is false and sets the flag of each
// that it made or found as a file: the Start-menu one always, the desktop
// one only while `info.Desktop` is set. A shortcut folder that cannot be
// found (empty text) is skipped and its flag stays false. Failures are not
// reported: the flag stays false and the next call tries again.
void makeShortcuts(winx::InstallInfo& info, const std::string& installed_exe,
                   const std::string& install_dir, const config& cfg);

// The link files of the shortcuts titled `title`: the Start-menu one and the
// desktop one, each empty when its folder cannot be found.
struct ShortcutPaths {
  std::string start_menu;
  std::string desktop;
};
ShortcutPaths shortcutPaths(const std::string& title);

// The icon file the Linux shortcuts show: "icon.png" in the data folder.
std::string shortcutIconPath(const std::string& install_dir);

}  // namespace launcher
