// Linux backend of platform.h: the XDG data folder, the question for a
// missing WebKitGTK view, and minimising the GTK window. (The game-server
// probe is dial.cc, on the socket calls of dial_sockets_posix.cc.)
#include <gtk/gtk.h>

#include <cstdlib>

#include "launcher/platform.h"

#ifndef QUILLFEN_WEBVIEW_HELP_URL
#define QUILLFEN_WEBVIEW_HELP_URL "https://webkitgtk.org/"
#endif

namespace launcher {

std::string localAppDataBase() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  std::string v = env("LOCALAPPDATA");
  if (!v.empty()) return v;
  v = env("XDG_DATA_HOME");
  if (!v.empty() && v[0] == '/') return v;
  return env("HOME") + "/.local/share";
}

std::string MissingViewQuestion() {
  return "The launcher needs WebKitGTK and a graphical display to show its window, and "
         "cannot start them here.\n\nOpen the help page now?";
}

std::string MissingViewHelpURL() { return QUILLFEN_WEBVIEW_HELP_URL; }

void MinimizeWindow(void* window) {
  if (window != nullptr) gtk_window_iconify(GTK_WINDOW(window));
}

}  // namespace launcher
