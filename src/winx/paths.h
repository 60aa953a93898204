// The install-folder rules as pure functions of text, for both platforms:
// what counts as a full path, lexical cleaning and joining, comparing paths,
// the folders that belong to the system, the proposed folder, the subfolder
// rule and the web view data folder that an installation must keep clear of.
//
// Nothing here touches the file system or reads the environment: values that
// come from the environment (LOCALAPPDATA, SystemRoot, ...) and folder
// listings are parameters, so the Windows rules run and are tested anywhere.
// Every function may be called from any thread.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace winx {

// How paths are written on one platform. Windows: drive letters and
// \\server\share, '\' and '/' both separators, '\' written, letter case
// ignored. POSIX: '/' only, letter case significant.
struct PathRules {
  bool windows = false;

  static constexpr PathRules Windows() { return PathRules{true}; }
  static constexpr PathRules Posix() { return PathRules{false}; }
  // The rules of the platform this program was built for.
  static constexpr PathRules Native() {
#ifdef _WIN32
    return Windows();
#else
    return Posix();
#endif
  }

  char separator() const { return windows ? '\\' : '/'; }

  // Windows: a drive letter followed by '\' or '/', or a UNC path
  // \\server\share with both names present (device paths such as \\?\ and
  // \\.\ are not accepted). POSIX: begins with '/'.
  bool IsAbsolute(std::string_view path) const;

  // Lexical cleaning: separators unified (Windows: to '\'), repeated
  // separators folded, "." dropped, ".." resolved against the element before
  // it and dropped right after a root, no trailing separator except in a
  // drive root ("C:\") or "/". A UNC share root is written without one
  // ("\\nas\games"). An empty result is ".".
  std::string Clean(std::string_view path) const;

  // The non-empty parts joined with the separator, then cleaned; "" when
  // every part is empty.
  std::string Join(std::initializer_list<std::string_view> parts) const;

  // Both cleaned, then compared; Windows ignores letter case (full Unicode
  // lower-casing), POSIX compares bytes.
  bool Same(std::string_view a, std::string_view b) const;

  // `path` is `folder` or lies below it, after cleaning both, with the
  // letter-case rule of Same.
  bool Inside(std::string_view path, std::string_view folder) const;

  // The cleaned path names a root: "/", a drive root "C:\" or a share root
  // "\\nas\games".
  bool IsRoot(std::string_view path) const;

  // Whether the folder belongs to the operating system.
  // Windows: `windows_dirs` holds the values of the variables in
  // kWindowsSystemVariables, in that order (empty values are skipped); the
  // folder is one of them or below it, or its cleaned form is at most three
  // bytes long (a drive root). Before comparing, each element is taken as
  // Windows resolves it (cut at a ':' stream suffix, trailing dots and spaces
  // removed), so C:\Windows.\Games still counts.
  // POSIX: "/" and everything in or below /usr, /etc, /bin, /sbin, /lib*,
  // /boot, /dev, /proc, /sys, /run, /var and /opt; `windows_dirs` is ignored.
  bool IsSystemFolder(std::string_view path, std::span<const std::string> windows_dirs) const;
};

// The environment variables whose folders belong to Windows, in the order
// IsSystemFolder expects their values.
inline constexpr std::array<const char*, 4> kWindowsSystemVariables = {
    "SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"};

// The name of the launcher's data folder inside an install folder.
inline constexpr std::string_view kDataFolderName = ".quillfen";

// `text` without white space at either end: ASCII white space and the
// Unicode space characters (no-break space, ideographic space, ...).
std::string_view TrimFolderText(std::string_view text);

// The Windows base of per-user program data: `local_app_data` (the value of
// LOCALAPPDATA) when it is not empty, else `user_profile` (USERPROFILE)
// joined with AppData and Local.
std::string WindowsLocalAppData(std::string_view local_app_data, std::string_view user_profile);

// The proposed install folder: `local_app_data` joined with "Programs" and
// the configured name.
std::string DefaultInstallDir(const PathRules& rules, std::string_view local_app_data,
                              std::string_view name);

// The first checks of an installation: the folder text is trimmed, must be a
// full path and is cleaned, and must not belong to the system. Returns the
// chosen folder, or an error whose text is shown to the user:
//   "Choose a full folder path, for example " + default_dir
//   "That folder belongs to Windows. Choose a folder of your own, for example " + default_dir
// (POSIX rules say "to the system" instead of "to Windows").
common::Result<std::string> ChosenFolder(const PathRules& rules, std::string_view typed,
                                         std::string_view default_dir,
                                         std::span<const std::string> windows_dirs);

// True when every name of a folder listing is the data folder's name
// (compared without regard to letter case); an empty listing gives true.
bool OnlyOurs(std::span<const std::string> names);

// The install folder for a chosen folder. `listing` holds the names in the
// chosen folder, or nullopt when it is missing or cannot be listed;
// `has_marker` tells whether the chosen folder already holds an install
// marker. A folder that holds something else than the data folder and no
// installation gets the subfolder named `name`; every other folder is used
// as it is.
std::string InstallFolder(const PathRules& rules, std::string_view chosen,
                          const std::optional<std::vector<std::string>>& listing, bool has_marker,
                          std::string_view name);

// The install folder must neither lie inside the web view's data folder nor
// contain it, or removing the installation would take the view's data along.
// Returns an error with the text shown to the user
//   "The launcher keeps its own data in that folder. Choose a folder of your own, for example "
//   + default_dir
// when they overlap; an empty `view_data_dir` overlaps nothing.
common::Status KeepClearOfViewData(const PathRules& rules, std::string_view install_dir,
                                   std::string_view view_data_dir, std::string_view default_dir);

}  // namespace winx
