// The two window-less modes of the launcher and what the page's INSTALL
// shares with them: the installer of a copy that is not installed
// (`--install FOLDER`, and the page function install) and the uninstaller
// of an installed copy (`--uninstall`). Installer: modes_install.cc;
// uninstaller: modes_uninstall.cc.
//
// Threads: both run on the calling thread (the main thread in the modes,
// the window thread for the page) and block it until they are done.
#pragma once

#include <string>

#include "common/error.h"
#include "launcher/app.h"
#include "launcher/config.h"

namespace launcher {

// Installs the running copy: checks the folder text, picks the install
// folder (a subfolder named after the configuration's name when the chosen
// folder holds other things and no installation), copies the launcher into
// it, makes the shortcuts, writes the install record, registers the
// uninstall entry and starts the installed copy with "--first-run". The
// error's text is what the user sees; nothing done before a failure is
// undone.
common::Status install(App& app, const std::string& folder, bool desktop);

// Copies `source` to `dest` through `dest` + ".tmp" and a rename, so that
// `dest` is never seen half written; the copy gets the source's
// permissions. After a failed rename the ".tmp" file stays.
common::Status copyFile(const std::string& source, const std::string& dest);

// Removes the installation in `dir` (the folder of the running launcher
// `exe`) after the user confirmed it: refuses while programs from the folder
// run (after waiting a few seconds for launchers of the folder that are just
// ending), then removes the shortcuts, the uninstall entry, the client's
// compatibility flag and everything in the folder but the running launcher,
// says so, and starts the command that removes the folder once this
// process has ended. Returns the exit code (0); the refusal ends the process
// through fatal.
int uninstall(const std::string& dir, const std::string& exe, const config& cfg);

}  // namespace launcher
