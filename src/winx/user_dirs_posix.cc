// Linux folders that the other winx backend files share: the per-user
// runtime folder (single-instance locks, bring-to-front sockets), the
// folder of the per-user settings store, the home and XDG base folders and
// the desktop folder named in user-dirs.dirs.
//
// Threads: each call reads the environment anew and keeps no state.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "winx/internal.h"

namespace winx {
namespace internal {

common::Result<std::string> RuntimeDir() {
  const uid_t uid = ::getuid();
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && x[0] == '/') {
    struct stat st;
    if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) return std::string(x);
  }
  std::string dir = "/tmp/quillfen-" + std::to_string(uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::Fail(common::PathError("mkdir", dir, errno));
  }
  // The folder may have been made by someone else before us (the name is
  // predictable): accept only our own real folder, and close it to others.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return common::Fail(common::PathError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    return common::Fail("runtime folder " + dir + " is not a folder owned by this user");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return common::Fail(common::PathError("chmod", dir, errno));
  }
  return dir;
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return CleanPath(h);
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                                          pw->pw_dir[0] == '/') {
    return CleanPath(pw->pw_dir);
  }
  return {};
}

std::string XdgDir(const char* xdg_variable, const std::string& home, std::string_view fallback) {
  if (const char* x = std::getenv(xdg_variable); x != nullptr && x[0] == '/') return CleanPath(x);
  if (home.empty()) return {};
  return CleanPath(home + "/" + std::string(fallback));
}

common::Result<std::string> ConfigDir() {
  const std::string home = HomeDir();
  const std::string config = XdgDir("XDG_CONFIG_HOME", home, ".config");
  if (config.empty()) return common::Fail("no home folder for the settings store");
  return config + "/quillfen";
}

std::optional<std::string> UserDirsDesktop(std::string_view text, std::string_view home) {
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
  std::optional<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      if (home.empty()) continue;
      value = std::string(home) + value.substr(5);
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    found = CleanPath(value);
  }
  return found;
}

}  // namespace internal
}  // namespace winx
