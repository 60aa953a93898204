// Linux stand-in for the per-user registry keys the launcher uses: the
// uninstall entry and the compatibility-layer values. They live in one JSON
// document, $XDG_CONFIG_HOME/quillfen/registry.json, shaped as
//   { "KEY PATH": { "VALUE NAME": "text" or number, ... }, ... }
// with the Windows key paths and value names, so both platforms hold the
// same data. Key paths are matched without regard to case, as in the
// registry; value names exactly (they are file paths on Linux).
//
// Writers take an exclusive flock on "registry.lock" beside the document
// for the whole read-modify-write and replace the document by rename, so
// readers never see half a file and concurrent writers (also in other
// processes) never lose each other's values. A document that cannot be read
// as JSON is kept aside as "registry.json.damaged-N" rather than overwritten.
//
// Threads: every function runs to completion on the calling thread.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/files.h"
#include "common/strings.h"
#include "winx/internal.h"
#include "winx/registry.h"

namespace winx {
namespace {

using nlohmann::json;

constexpr const char* kUninstallRoot = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const char* kLayersKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

std::string UninstallKey(const std::string& id) { return kUninstallRoot + id; }

struct StorePaths {
  std::string dir, file, lock;
};

common::Result<StorePaths> Paths() {
  auto dir = internal::ConfigDir();
  if (!dir) return common::Fail(dir.error());
  return StorePaths{*dir, *dir + "/registry.json", *dir + "/registry.lock"};
}

enum class LoadState { kMissing, kGood, kDamaged };

// The document, or an empty object when it is missing or damaged.
json Load(const std::string& file, LoadState* state, common::Error* err) {
  auto text = common::ReadFile(file);
  if (!text) {
    const bool missing = ::access(file.c_str(), F_OK) != 0 && errno == ENOENT;
    *state = missing ? LoadState::kMissing : LoadState::kDamaged;
    if (*state == LoadState::kDamaged && err != nullptr) *err = text.error();
    return json::object();
  }
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    *state = LoadState::kDamaged;
    return json::object();
  }
  *state = LoadState::kGood;
  return doc;
}

// The key of `doc` named `name` without regard to case, or end().
json::iterator FindKey(json& doc, const std::string& name) {
  const std::string want = common::Lower(name);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (common::Lower(it.key()) == want) return it;
  }
  return doc.end();
}

common::Status MakeDirs(const std::string& dir) {
  // Parents may be missing on a fresh account (~/.config itself).
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return common::Fail(common::PathError("mkdir", part, errno));
    }
  }
  return common::Ok();
}

common::Status WriteAtomic(const StorePaths& p, const json& doc) {
  std::string text;
  try {
    text = doc.dump(2) + "\n";
  } catch (const json::exception&) {
    return common::Fail("write " + p.file + ": a name or value is not valid UTF-8 text");
  }
  // Flushed to the disk before the rename: the store outlives the program
  // that wrote it, and an empty document after a crash would lose every key.
  return common::WriteFileAtomic(p.file, text, common::Sync::kToDisk, common::Access::kOwnerOnly);
}

// Runs `change` on the document under the store's lock and writes the
// document back when `change` returns true.
common::Status Update(const std::function<bool(json& doc)>& change) {
  auto p = Paths();
  if (!p) return common::Fail(p.error());
  if (auto made = MakeDirs(p->dir); !made) return made;
  int lock = ::open(p->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return common::Fail(common::PathError("open", p->lock, errno));
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      ::close(lock);
      return common::Fail(common::PathError("lock", p->lock, err));
    }
  }
  LoadState state;
  common::Error read_err;
  json doc = Load(p->file, &state, &read_err);
  common::Status result = common::Ok();
  if (state == LoadState::kDamaged && !read_err.text().empty()) {
    result = common::Fail(read_err);  // unreadable, e.g. no permission: touch nothing
  } else {
    if (state == LoadState::kDamaged) {
      const std::string aside = p->file + ".damaged-" + common::RandomDecimal();
      if (::rename(p->file.c_str(), aside.c_str()) != 0) {
        result = common::Fail(common::PathError("rename", p->file, errno));
      }
    }
    if (result && change(doc)) result = WriteAtomic(*p, doc);
  }
  ::close(lock);  // releases the flock
  return result;
}

// A read-only look at the document (no lock needed: writers rename).
json Snapshot() {
  auto p = Paths();
  if (!p) return json::object();
  LoadState state;
  return Load(p->file, &state, nullptr);
}

}  // namespace

common::Status RegisterUninstall(const std::string& id, const std::string& display_name,
                                 const std::string& display_version, const std::string& publisher,
                                 const std::string& install_dir, const std::string& exe_path,
                                 uint32_t estimated_size_kb) {
  if (id.empty()) return common::Fail("the product id is empty");
  return Update([&](json& doc) {
    auto it = FindKey(doc, UninstallKey(id));
    if (it == doc.end() || !it->is_object()) {
      if (it != doc.end()) doc.erase(it);
      doc[UninstallKey(id)] = json::object();
      it = FindKey(doc, UninstallKey(id));
    }
    json& key = *it;
    key["DisplayName"] = display_name;
    key["DisplayVersion"] = display_version;
    key["Publisher"] = publisher;
    key["InstallLocation"] = install_dir;
    key["DisplayIcon"] = exe_path + ",0";
    key["UninstallString"] = "\"" + exe_path + "\" --uninstall";
    key["NoModify"] = 1u;
    key["NoRepair"] = 1u;
    if (estimated_size_kb != 0) key["EstimatedSize"] = estimated_size_kb;
    return true;
  });
}

void UnregisterUninstall(const std::string& id) {
  if (id.empty()) return;
  (void)Update([&](json& doc) {
    auto it = FindKey(doc, UninstallKey(id));
    if (it == doc.end()) return false;
    doc.erase(it);
    return true;
  });
}

std::string InstalledDir(const std::string& id) {
  if (id.empty()) return {};
  json doc = Snapshot();
  auto it = FindKey(doc, UninstallKey(id));
  if (it == doc.end() || !it->is_object()) return {};
  auto v = it->find("InstallLocation");
  if (v == it->end() || !v->is_string()) return {};
  return v->get<std::string>();
}

common::Status AddCompatFlag(const std::string& program, const std::string& word) {
  return Update([&](json& doc) {
    auto it = FindKey(doc, kLayersKey);
    if (it == doc.end() || !it->is_object()) {
      if (it != doc.end()) doc.erase(it);
      doc[kLayersKey] = json::object();
      it = FindKey(doc, kLayersKey);
    }
    json& key = *it;
    std::string old;
    if (auto v = key.find(program); v != key.end() && v->is_string()) old = v->get<std::string>();
    auto updated = internal::LayersWithWord(old, word);
    if (!updated) return false;
    key[program] = *updated;
    return true;
  });
}

void RemoveCompatFlag(const std::string& program, const std::string& word) {
  (void)Update([&](json& doc) {
    auto it = FindKey(doc, kLayersKey);
    if (it == doc.end() || !it->is_object()) return false;
    json& key = *it;
    auto v = key.find(program);
    if (v == key.end() || !v->is_string()) return false;
    auto updated = internal::LayersWithoutWord(v->get<std::string>(), word);
    if (updated) {
      *v = *updated;
    } else {
      key.erase(v);
    }
    return true;
  });
}

std::string CompatFlags(const std::string& program) {
  json doc = Snapshot();
  auto it = FindKey(doc, kLayersKey);
  if (it == doc.end() || !it->is_object()) return {};
  auto v = it->find(program);
  if (v == it->end() || !v->is_string()) return {};
  return v->get<std::string>();
}

}  // namespace winx
