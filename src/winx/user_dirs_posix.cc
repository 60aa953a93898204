// Linux folders that the other winx backend files share: the per-user
// runtime folder (single-instance locks, bring-to-front sockets) and the
// folder of the per-user settings store.
//
// Threads: each call reads the environment anew and keeps no state.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

common::Result<std::string> ConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    return CleanPath(x) + "/quillfen";
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty() || home[0] != '/') return common::Fail("no home folder for the settings store");
  return CleanPath(home) + "/.config/quillfen";
}

}  // namespace internal
}  // namespace winx
