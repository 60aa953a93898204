// Shortcuts and the current user's shortcut folders: making one shortcut
// file, and the Desktop and the Start menu's Programs folder. Backends:
// shortcuts_posix.cc (Linux: freedesktop Desktop Entry files in the XDG
// folders) and shortcuts_win.cc (Windows: .lnk files made by PowerShell, the
// known folders of the shell).
//
// Free functions that keep no state; any thread may call them. Shortcut
// blocks until the file is written (on Windows, until PowerShell has ended).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace winx {

// The file name of the shortcut titled `title` in a shortcut folder:
// title + ".lnk" on Windows; on Linux the title with '/' replaced by '-',
// followed by ".desktop".
std::string ShortcutFileName(std::string_view title);

// Whether a shortcut shows the icon of the program it starts (Windows: icon
// number 0 of the .exe), or needs an icon file of its own (Linux: the
// program has none), which the caller writes and passes as `icon_file`.
constexpr bool ShortcutIconIsProgram() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

// Makes or overwrites the shortcut file `link_path`: it starts `target` with
// `arguments` in `working_folder`, shows the icon of `icon_file` and is
// described (Linux: named) by `description`. The folder that holds it is
// created first, with all missing parents. Linux shortcuts start the
// program without arguments: a non-empty `arguments` is refused.
common::Status Shortcut(const std::string& link_path, const std::string& target,
                        const std::string& arguments, const std::string& working_folder,
                        const std::string& icon_file, const std::string& description);

// The current user's Desktop folder, or empty text when it cannot be found.
// Linux: XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else
// ~/.config/user-dirs.dirs), else ~/Desktop; a desktop folder set to the
// home folder itself (the way user-dirs.dirs turns the folder off) gives
// empty text.
std::string Desktop();

// The current user's Programs folder of the Start menu, or empty text.
// Linux: $XDG_DATA_HOME/applications (else ~/.local/share/applications).
std::string StartMenuPrograms();

}  // namespace winx
