// The per-user folders the launcher proposes and uses outside the install
// folder. Each function reads the environment at each call; any thread.
#pragma once

#include <string>

#include "launcher/config.h"

namespace launcher {

// The folder for per-user program data (LOCALAPPDATA on Windows; on Linux
// $LOCALAPPDATA when set, else $XDG_DATA_HOME when absolute, else
// ~/.local/share).
std::string localAppData();
// The proposed install folder: localAppData()/Programs/<name>.
std::string defaultDir(const config& cfg);
// The web view's data folder: localAppData()/<name>/WebView2. It lies
// outside every install folder and stays when the game is uninstalled.
std::string viewDataDir(const config& cfg);

}  // namespace launcher
