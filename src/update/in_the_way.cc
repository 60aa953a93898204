// Clearing the way before a release is applied: an entry of the old release
// that stands where the new one needs something else. A release can turn a
// file into a folder ("x" was a file, now "x/z" exists) or a folder into a
// file; the downloads could then never be put in place, run after run. So
// before anything is downloaded:
//   - a file that stands where the new release needs a folder (a folder of
//     Dirs, or one above a planned file) is deleted;
//   - a folder that stands where a planned file goes is emptied of the
//     installed files in it, and then it and the folders inside it are
//     deleted, deepest first.
// Only what the launcher installed goes: a file with a state record (not a
// "keep" file, whose content is the player's), or one of the launcher's own
// ".qln-*.part" transfer files. Anything else in the way (a player's own
// file, a link) ends the step with a message that names it, and then nothing
// at all has been deleted for that entry. A deleted file's record is dropped
// at once, so the state that the run saves says what is on disk.
//
// Nothing here writes a game file: the new content still arrives through
// the usual verified ".qln-*.part" file and a rename, so a run killed in the
// middle leaves old files, new files or nothing at a path, and the next run
// finishes the change (what is still in the way is cleared then).
//
// Threads: runs on the caller's task of Apply before any worker starts, so
// the State needs no lock here.
#include <algorithm>
#include <filesystem>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "update/internal.h"
#include "update/paths.h"

namespace update::internal {

using common::Error;
using common::Fail;
using common::Ok;

namespace fs = std::filesystem;

namespace {

// The records of the state, found by release path: exactly as written, or
// in other letter case when the record's path is the same file on disk (a
// folder that does not tell letter case apart); on one that does, a
// record in other case is another file and vouches for nothing here.
class Installed {
 public:
  Installed(const fs::path& dir, State& state) : dir_(dir), state_(state) {}

  // The key of the record that vouches that the launcher installed `rel`,
  // or nullptr: a record that is not "keep".
  const std::string* Find(const std::string& rel) {
    std::string key = rel;
    std::optional<FileState> rec = state_.Files.Get(key);
    if (!rec) {
      if (lower_.empty()) {
        state_.Files.ForEach([&](std::string_view path, const FileState&) {
          lower_.emplace(common::Lower(std::string(path)), std::string(path));
        });
      }
      auto l = lower_.find(common::Lower(rel));
      if (l == lower_.end()) return nullptr;
      key = l->second;
      rec = state_.Files.Get(key);
      if (!rec) return nullptr;
      std::error_code ec;
      if (!fs::equivalent(JoinRelease(dir_, key), JoinRelease(dir_, rel), ec) || ec) {
        return nullptr;
      }
    }
    if (rec->Mode == "keep") return nullptr;
    keys_.push_back(std::move(key));
    return &keys_.back();
  }
  void Drop(const std::string& key) { state_.Files.erase(key); }

 private:
  const fs::path& dir_;
  State& state_;
  std::deque<std::string> keys_;  // the keys handed out; a deque keeps them in place
  std::map<std::string, std::string> lower_;  // built on first need
};

bool IsTransferFile(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.starts_with(".qln-") && name.ends_with(".part");
}

// `rel` is the release path of what is in the way, which the message names.
Error NotOurs(const std::string& rel, std::string_view needs) {
  return Error(rel + ": the new release needs " + std::string(needs) +
               ", and this was not installed by the launcher (move or delete it)");
}

// Deletes the installed file `p` and drops its record (`key`, when it has one).
Status RemoveInstalled(Installed& installed, const fs::path& p, const std::string* key) {
  if (auto st = common::RemoveFile(p); !st) return st;
  if (key != nullptr) installed.Drop(*key);
  return Ok();
}

// A file (or anything that is not a folder) at `folder`, where the release
// needs a folder.
Status ClearForFolder(Installed& installed, const fs::path& dir, const std::string& folder) {
  const fs::path p = JoinRelease(dir, folder);
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(p, ec);
  if (ec || !fs::exists(own) || fs::is_directory(own)) return Ok();  // missing, or a folder
  if (fs::is_symlink(own)) {
    // A link to a folder is the player's way of placing it; used as it is.
    // A link that cannot be followed at all (a loop) is left to the step
    // that writes through it, which ends with the system's own text.
    const fs::file_status target = fs::status(p, ec);
    if (ec || fs::is_directory(target)) return Ok();
    return Fail(NotOurs(folder, "a folder here"));
  }
  const std::string* key = installed.Find(folder);
  if (key == nullptr) return Fail(NotOurs(folder, "a folder here"));
  return RemoveInstalled(installed, p, key);
}

// A folder at `file`, where the release puts a file: the installed files in
// it go, then its folders, deepest first. Everything is looked at before
// anything is deleted.
Status ClearForFile(Installed& installed, const fs::path& dir, const std::string& file) {
  const fs::path top = JoinRelease(dir, file);
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(top, ec);
  if (ec || !fs::is_directory(own)) return Ok();  // a file is simply replaced

  struct Doomed {
    fs::path path;
    const std::string* key;  // nullptr: a transfer file of the launcher's
  };
  std::vector<Doomed> files;
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code type_ec;
    const fs::file_status s = it->symlink_status(type_ec);
    if (fs::is_directory(s)) {
      folders.push_back(p);
      continue;
    }
    if (IsTransferFile(p) && fs::is_regular_file(s)) {
      files.push_back({p, nullptr});
      continue;
    }
    const std::string rel = file + "/" + p.lexically_relative(top).generic_string();
    const std::string* key = fs::is_symlink(s) ? nullptr : installed.Find(rel);
    if (key == nullptr) return Fail(NotOurs(rel, "the file " + file + " in place of its folder"));
    files.push_back({p, key});
  }
  if (ec) return Fail(common::PathError("read folder", top, ec));

  for (const Doomed& d : files) {
    if (auto st = RemoveInstalled(installed, d.path, d.key); !st) return st;
  }
  // Deepest first: a longer path is never above a shorter one.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  folders.push_back(top);
  for (const fs::path& f : folders) {
    fs::remove(f, ec);
    if (ec) return Fail(common::PathError("remove", f, ec));
  }
  return Ok();
}

// Every folder above `rel`, outermost first, into `out`.
void FoldersAbove(std::string_view rel, std::set<std::string>& out) {
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    out.emplace(rel.substr(0, slash));
  }
}

}  // namespace

bool releaseFolderAt(const std::filesystem::path& dir, const manifest::Manifest& m,
                     const std::string& rel) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(JoinRelease(dir, rel), ec))) return false;
  const std::string folder = common::Lower(rel);
  auto above = [&](std::string_view path) {
    const std::string p = common::Lower(path);
    return p == folder || (p.size() > folder.size() && p.starts_with(folder) &&
                           p[folder.size()] == '/');
  };
  return std::any_of(m.Dirs.begin(), m.Dirs.end(), above) ||
         std::any_of(m.Files.begin(), m.Files.end(),
                     [&](const manifest::File& f) { return above(f.Path); });
}

Status clearTheWay(const std::filesystem::path& dir, const manifest::Manifest& m,
                   const Plan& plan, State& state) {
  Installed installed(dir, state);
  // Outer folders sort before the folders inside them, so a file in the way
  // high up is cleared before anything below it is looked at.
  std::set<std::string> folders;
  for (const std::string& d : m.Dirs) {
    FoldersAbove(d, folders);
    folders.insert(d);
  }
  for (const manifest::File& e : plan.Download) FoldersAbove(e.Path, folders);
  for (const std::string& f : folders) {
    if (auto st = ClearForFolder(installed, dir, f); !st) return st;
  }
  for (const manifest::File& e : plan.Download) {
    if (auto st = ClearForFile(installed, dir, e.Path); !st) return st;
  }
  return Ok();
}

}  // namespace update::internal
