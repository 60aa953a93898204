// Pieces shared by the winx backend files and their tests, but not by
// callers: the size arithmetic of FitWindow, the word rules of the
// compatibility-layer value, lexical path cleaning, Windows command lines,
// (Windows only) the text boundary and PowerShell, and (POSIX only) the
// per-user runtime folder that holds the single-instance locks and the
// bring-to-front socket, and the home, XDG and desktop folders.
// Everything here is a pure function or reads the environment on each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace winx::internal {

// ---- Window size (fit_placement.cc) ----------------------------------------

struct rect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};
struct WindowPlacement {
  int32_t x = 0, y = 0, width = 0, height = 0;
};
// The arithmetic of FitWindow: base size w x h at 96 DPI, the window's DPI,
// the frame size (fw, fh) around an empty client area and the monitor's work
// area. Signed 32-bit arithmetic, divisions cut toward zero.
WindowPlacement FitPlacement(int32_t w, int32_t h, int32_t dpi, int32_t fw, int32_t fh,
                             const rect& work);

// ---- Text rules (text_rules.cc) --------------------------------------------

// The Layers text after adding `word`: the old text as it was (or "~" when it
// was empty), one space and the word; nullopt when a word of the text already
// equals `word` without regard to case (nothing is to be written).
std::optional<std::string> LayersWithWord(std::string_view old_text, std::string_view word);

// The Layers text after removing every word equal to `word` without regard
// to case, the kept words joined by single spaces; nullopt when nothing, or
// only "~", is left (the value is to be deleted).
std::optional<std::string> LayersWithoutWord(std::string_view old_text, std::string_view word);

// `path` cleaned lexically with '/' as separator: repeated separators
// folded, "." elements dropped, ".." elements resolved against the element
// before them (and dropped right after the root), no trailing separator.
// An empty result is ".".
std::string CleanPath(std::string_view path);
// The folder part of `path`, cleaned: "/a/b" -> "/a", "a" -> ".", "/" -> "/".
std::string DirPath(std::string_view path);

// One argument of a Windows command line, quoted so that
// CommandLineToArgvW reads it back unchanged: an empty argument is "", an
// argument without space, tab or double quote stays as it is, any other is
// enclosed in double quotes with each inner double quote preceded by a
// backslash and the backslashes just before a double quote (also the
// closing one) doubled.
std::string QuoteWindowsArg(std::string_view arg);
// The program followed by the arguments, each quoted, joined by spaces.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// A 64-bit FNV-1a hash, for names derived from longer texts.
uint64_t Hash64(std::string_view text);

#ifdef _WIN32
// ---- The Windows boundary (powershell_win.cc) ------------------------------

// UTF-8 text as UTF-16 for the system, and back; invalid sequences become
// U+FFFD.
std::wstring ToUtf16(std::string_view utf8);
std::string FromUtf16(std::wstring_view utf16);

// "what: the system's message for `code`" (a Win32 error number, as
// GetLastError gives it), without the message's final full stop.
std::string Win32ErrorText(std::string_view what, unsigned long code);

// A file in the Windows system folder (System32), e.g. "cmd.exe": programs
// the launcher runs by name are taken from there, never from its own folder
// or the current one, which the game's release and the user can fill.
std::wstring SystemProgram(std::wstring_view name);

// Runs one script in a hidden Windows PowerShell (-STA when `sta`) and
// waits for it: its standard output as PowerShellOutput reads it, or an
// error when it could not start or ended with an exit code other than 0.
common::Result<std::string> PowerShell(std::string_view script, bool sta);
#endif

#ifndef _WIN32
// ---- Per-user folders (user_dirs_posix.cc) ---------------------------------

// The per-user folder for locks and sockets: $XDG_RUNTIME_DIR when it is an
// absolute path to a folder owned by the current user, else
// /tmp/quillfen-UID, created with mode 0700 and accepted only when it is a
// real folder (not a link) owned by the current user and closed to others.
common::Result<std::string> RuntimeDir();

// The folder of the per-user store: $XDG_CONFIG_HOME/quillfen, or
// $HOME/.config/quillfen when XDG_CONFIG_HOME is unset or not absolute.
common::Result<std::string> ConfigDir();

// The current user's home folder: $HOME when absolute, else the password
// database's; empty when neither is known.
std::string HomeDir();

// An XDG base folder: the variable `xdg_variable` when it holds an absolute
// path, else `home` joined with `fallback` (".config", ".local/share");
// empty when `home` is empty.
std::string XdgDir(const char* xdg_variable, const std::string& home, std::string_view fallback);

// The desktop folder that the text of a user-dirs.dirs file names
// (XDG_DESKTOP_DIR="$HOME/Desktop" or an absolute path in double quotes,
// backslash escaping the next character; the last line wins), with "$HOME"
// replaced by `home` and without trailing separators; nullopt when the text
// sets no usable value.
std::optional<std::string> UserDirsDesktop(std::string_view text, std::string_view home);
#endif

}  // namespace winx::internal
