// Linux backend of shortcuts.h: freedesktop Desktop Entry files, written
// whole through a temporary file and a rename, in the XDG applications
// folder (the Start menu) and the XDG desktop folder.
//
// Threads: every function runs to completion on the calling thread and keeps
// no state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/files.h"
#include "winx/internal.h"
#include "winx/shell_quote.h"
#include "winx/shortcuts.h"

namespace winx {
namespace {

// Creates `dir` and its missing parents.
common::Status MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return common::Fail(common::PathError("mkdir", part, errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return common::Fail(common::PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return common::Fail(common::PathError("mkdir", dir, ENOTDIR));
  return common::Ok();
}

// Writes `text` to `path` through "PATH.tmp-N" and a rename. The file may be
// run (file managers start only launchers that carry the execute bit).
common::Status WriteWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp-" + common::RandomDecimal();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return common::Fail(common::PathError("open", tmp, errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return common::Fail(common::PathError("write", tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  // The mode asked for at creation is cut by the umask; the launcher bit
  // must stay for the owner at least.
  (void)::fchmod(fd, 0755);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return common::Fail(common::PathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return common::Fail(common::RenameError(tmp, path, err));
  }
  return common::Ok();
}

}  // namespace

std::string ShortcutFileName(std::string_view title) { return DesktopFileName(title); }

common::Status Shortcut(const std::string& link_path, const std::string& target,
                        const std::string& arguments, const std::string& working_folder,
                        const std::string& icon_file, const std::string& description) {
  if (!arguments.empty()) {
    return common::Fail("shortcut " + link_path + ": arguments are not supported");
  }
  if (auto made = MakeDirs(internal::DirPath(link_path)); !made) return made;
  auto entry = DesktopEntry({description, target, working_folder, icon_file});
  if (!entry) return common::Fail(common::Error::Wrap("shortcut " + link_path, entry.error()));
  return WriteWhole(link_path, *entry);
}

std::string Desktop() {
  const std::string home = internal::HomeDir();
  if (home.empty()) return {};
  const std::string config = internal::XdgDir("XDG_CONFIG_HOME", home, ".config");
  if (auto text = common::ReadFile(config + "/user-dirs.dirs")) {
    if (auto desktop = internal::UserDirsDesktop(*text, home)) {
      // A desktop folder set to the home folder is how user-dirs.dirs turns
      // it off: there is no desktop to put a shortcut on.
      if (*desktop == home) return {};
      return *desktop;
    }
  }
  return home + "/Desktop";
}

std::string StartMenuPrograms() {
  const std::string data = internal::XdgDir("XDG_DATA_HOME", internal::HomeDir(), ".local/share");
  if (data.empty()) return {};
  return data + "/applications";
}

}  // namespace winx
