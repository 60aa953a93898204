// Window mode: the launcher window, from the page server to the end of its
// loop.
#pragma once

#include "launcher/app.h"

namespace launcher {

// Runs the window for `app` until it closes and returns the exit code: 0
// after the window closed, 1 when the platform's web view is missing. Starts
// the page server, creates the host (fixed size, no frame, fitted to the
// screen), gives `app` its page bridge and mode, binds the page functions
// and shows the page; at the end it stops an active update run, unwaited.
// The page server's failure and a failed bind end the process with `fatal`.
// On the process's first thread, which becomes the window thread.
int runWindow(App& app);

// Whether the value of QUILLFEN_DEBUG (null when unset) turns the view's
// developer tools on: exactly "1".
bool debugRequested(const char* value);

}  // namespace launcher
