// Removing an install folder after the uninstaller has ended: a detached
// command interpreter that waits about two seconds, so that the uninstaller's
// own process (whose file lies in the folder) is gone, and then deletes the
// folder with everything in it. The folder reaches the interpreter as data,
// never as part of its command text (shell_quote.h). Backends:
// removal_posix.cc (/bin/sh with the folder as a positional argument) and
// removal_win.cc (cmd.exe with the folder in an environment variable).
//
// Free, keeps no state, any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace winx {

// Starts the removal of `folder` in the current user's temporary folder and
// returns at once; the command outlives the caller. Fails without starting
// anything when `folder` is not a full path below a root, or when the
// command cannot be started.
common::Status StartRemoval(const std::string& folder);

}  // namespace winx
