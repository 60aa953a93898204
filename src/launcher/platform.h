// The few things the window mode needs of the operating system that the
// winx package does not offer: a TCP connect with a time limit (the game
// server probe), the per-user program-data folder, and the wording of the
// question shown when the platform's web view is missing. Backends:
// platform_posix.cc (Linux) and platform_win.cc (Windows); the probe is
// dial.cc on both, over the socket calls of dial_sockets.h.
//
// Every function is free, keeps no state and may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace launcher {

// Opens a TCP connection to `address` ("host:port", "[v6]:port") and closes
// it at once without sending anything. Returns true when the connection was
// made within `limit`, name resolution included; false for every failure
// (no port, unknown name, refused, timed out).
// A name's addresses are tried all at once, sharing the limit: the first to
// connect wins, so an address that does not answer (IPv6 first on a network
// without it) does not make the server look down.
bool Dial(const std::string& address, std::chrono::milliseconds limit);
// What Dial does once the name is resolved, over numeric addresses given in
// that order ("127.0.0.1:5051", "[::1]:5051"); the others are skipped.
bool DialAny(const std::vector<std::string>& addresses, std::chrono::milliseconds limit);

// The base folder for per-user program data, without a trailing separator:
// LOCALAPPDATA (else USERPROFILE\AppData\Local) on Windows; on Linux
// $LOCALAPPDATA when set, else $XDG_DATA_HOME when absolute, else
// $HOME/.local/share.
std::string localAppDataBase();

// The question shown (Yes/No) when the web view cannot be created, and the
// build setting of the help page that Yes opens. The Windows backend asks
// "The launcher needs Microsoft Edge WebView2, which is part of Windows 10
// and 11 but is missing here.\n\nOpen the download page now?" and opens the
// WebView2 Runtime download page; the Linux one names WebKitGTK and the
// display instead.
std::string MissingViewQuestion();
std::string MissingViewHelpURL();

// Shows the window (the host's native window handle) minimised.
void MinimizeWindow(void* window);

}  // namespace launcher
