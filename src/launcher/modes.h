// The two window-less modes of the launcher: the installer of a copy that is
// not installed (`--install FOLDER`) and the uninstaller of an installed copy
// (`--uninstall`).
#pragma once

#include <string>

#include "common/error.h"
#include "launcher/app.h"
#include "launcher/config.h"

namespace launcher {

// Installs the running copy into `folder` and starts the installed copy.
common::Status install(App& app, const std::string& folder, bool desktop);

// Removes the installation in `dir` after confirmation; returns the exit code.
int uninstall(const std::string& dir, const std::string& exe, const config& cfg);

}  // namespace launcher
