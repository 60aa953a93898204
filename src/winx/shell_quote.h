// Texts that other programs read as commands, built so that the values in
// them (folder names above all) stay values whatever characters they hold:
//   - PowerShell literal strings and the two scripts run through PowerShell
//     (making a shortcut, the folder picker);
//   - freedesktop Desktop Entry files (.desktop), the Linux shortcuts, with
//     the Exec key quoted by the Desktop Entry rules;
//   - the commands that remove an install folder after the uninstaller has
//     ended: cmd.exe on Windows, /bin/sh on POSIX. The folder never becomes
//     part of the command text: cmd gets it through an environment variable,
//     sh as a positional argument.
// Pure functions of text, usable and tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace winx {

// ---- PowerShell ----------------------------------------------------------

// `text` as a PowerShell single-quoted string: enclosed in ' and with every
// character that PowerShell takes as a single quote doubled: ' and the
// typographic U+2018, U+2019, U+201A and U+201B. Nothing inside is expanded.
// D:\Bob's Games becomes 'D:\Bob''s Games'.
std::string PowerShellLiteral(std::string_view text);

// The arguments of powershell.exe for one script: -NoProfile
// -NonInteractive -ExecutionPolicy Bypass, then -STA when `sta` is set, then
// -Command and the script as one argument.
std::vector<std::string> PowerShellArgs(std::string_view script, bool sta);

// The longest command line Windows starts a program with, in UTF-16 code
// units, its terminating NUL not counted.
inline constexpr size_t kMaxWindowsCommandLine = 32766;

// The command line that runs one script: `program` followed by
// PowerShellArgs(script, sta), each quoted by the Windows rules, so that the
// script reaches PowerShell as one argument whatever it holds. Fails when
// the script holds a NUL character (the system would end the line there)
// or when the line is longer than kMaxWindowsCommandLine (a very long
// folder name).
common::Result<std::string> PowerShellCommandLine(std::string_view program,
                                                  std::string_view script, bool sta);

// The script that makes (or overwrites) a shortcut file. The icon is icon
// number 0 of `icon_file`.
std::string ShortcutScript(std::string_view link_path, std::string_view target,
                           std::string_view arguments, std::string_view working_folder,
                           std::string_view icon_file, std::string_view description);

// The script that shows the folder picker, opening at `start_folder`, and
// prints the chosen folder only when the user confirms. It first switches
// the console output to UTF-8 without a byte-order mark, so that a folder
// name beyond ASCII comes back intact.
std::string BrowseFolderScript(std::string_view description, std::string_view start_folder);

// What PowerShell printed, as the result of a script: a leading UTF-8
// byte-order mark and white space at both ends removed.
std::string PowerShellOutput(std::string_view raw);

// ---- Desktop Entry files -------------------------------------------------

// A value of a Desktop Entry key: backslash, newline, tab and carriage
// return escaped (\\, \n, \t, \r), a space at either end written as \s.
// Fails for invalid UTF-8 and for other control characters, which a value
// cannot hold.
common::Result<std::string> DesktopValue(std::string_view text);

// The value of the Exec key that runs `argv` (argv[0] a full program path):
// each argument that is empty or holds a reserved character is enclosed in
// double quotes with ", `, $ and \ escaped by a backslash, every % is
// written %%, and the whole line is then escaped as a value (so a literal
// backslash in a quoted argument is written as four). When the program path
// holds a %, the line runs /bin/sh -c 'exec "$0" "$@"' with the program and
// its arguments as positional arguments, because GLib checks the program
// path before it undoes %%.
common::Result<std::string> DesktopExec(const std::vector<std::string>& argv);

// What a Linux shortcut says: the title as Name, the program started with
// no arguments, its working folder and an icon file. There is no Comment:
// one equal to Name only repeats it.
struct DesktopShortcut {
  std::string name;
  std::string program;
  std::string working_folder;
  std::string icon_file;
};

// The whole .desktop file, one key per line, ending with a line feed.
common::Result<std::string> DesktopEntry(const DesktopShortcut& shortcut);

// The file name of the shortcut titled `title`: the title with each '/'
// replaced by '-', followed by ".desktop".
std::string DesktopFileName(std::string_view title);

// ---- Removing the install folder ----------------------------------------

// The variable through which cmd.exe receives the folder to remove.
inline constexpr std::string_view kRemoveFolderVariable = "QUILLFEN_REMOVE_FOLDER";

// The Windows removal command: `cmd_path` (quoted when it needs it)
// /d /v:off /c, then the command
// text "ping -n 3 127.0.0.1 >nul & rmdir /s /q "%QUILLFEN_REMOVE_FOLDER%"".
// The caller starts it with the launcher's environment plus the entry
// `variable`=`folder`. cmd expands the variable once, so the folder's own %
// signs stay literal; /v:off keeps its ! signs literal too, and /d skips
// commands that the registry adds to every cmd.
struct WindowsRemoval {
  std::string command_line;
  std::string variable;
  std::string folder;
};

// Fails unless `folder` is a full Windows path that is not a drive or share
// root and holds no double quote, line break or NUL (cmd would read those
// as syntax after expanding the variable).
common::Result<WindowsRemoval> WindowsRemovalCommand(std::string_view cmd_path,
                                                     std::string_view folder);

// The POSIX removal command: /bin/sh -c 'sleep 2; rm -rf -- "$1"' sh FOLDER.
// Fails unless `folder` is a full path other than "/".
common::Result<std::vector<std::string>> PosixRemovalCommand(std::string_view folder);

}  // namespace winx
