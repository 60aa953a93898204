// Linux backend of shortcuts.h: freedesktop Desktop Entry files, written
// whole through a temporary file and a rename, in the XDG applications
// folder (the Start menu) and the XDG desktop folder.
//
// Threads: every function runs to completion on the calling thread and keeps
// no state.
#include <sys/stat.h>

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

// Writes `text` to `path` through a temporary file beside it and a rename.
// The file may be run: file managers start only launchers that carry the
// execute bit.
common::Status WriteWhole(const std::string& path, const std::string& text) {
  auto tmp = common::TempFile::Create(internal::DirPath(path), ".qln-", ".desktop-tmp");
  if (!tmp) return common::Fail(tmp.error());
  if (auto wrote = tmp->Write(text); !wrote) return wrote;
  if (auto runnable = tmp->file().MakeExecutable(); !runnable) return runnable;
  if (auto closed = tmp->Close(common::Sync::kNone); !closed) return closed;
  return tmp->Commit(path);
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
