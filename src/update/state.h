// The local state file DIR/.quillfen/state.json: what each file of the game
// folder looked like when the launcher last verified or wrote it, so that an
// ordinary check needs no hashing.
//
// Threads: LoadState, Save and MarkPatched run on the update run's task
// while no worker is active and take no lock; the workers of Check and
// Apply guard the records with a lock of their own while they run. Const
// members of Records may run on several threads at once while nothing
// changes the records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "manifest/manifest.h"

namespace update {

using common::Status;

struct FileState {
  int64_t Size = 0;      // "s"
  int64_t ModTime = 0;   // "t", ns since 1970-01-01 UTC
  std::string SHA256;    // "h"
  std::string Mode;      // "m", omitted when empty
  bool Patched = false;  // "p", omitted when false
  bool operator==(const FileState&) const = default;
};

// The records of a state, one per release path (keyed exactly as the
// release list writes it). A release may name half a million files, so the
// records are kept compact: one flat entry each, every path in one shared
// buffer, a hash of 64 lowercase hexadecimal digits as its 32 bytes, and,
// for lookups, a hash table of positions. Texts of any other form (a hash of
// another length, a mode other than "keep") are kept as they are, so that
// nothing read from a file is changed by saving it again. Records are handed
// out as FileState values. While the records are in path order (as a loaded
// file gives them, and as a check keeps them) they are found by halves
// instead, and the table is made only once they are not.
class Records {
 public:
  // Where a record is stored. Positions stay valid while records are added
  // or replaced, and until the next erase or clear.
  using Index = uint32_t;
  static constexpr Index kNone = UINT32_MAX;

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  size_t count(std::string_view path) const { return Find(path) == kNone ? 0 : 1; }
  bool contains(std::string_view path) const { return Find(path) != kNone; }
  // The record of `path`, if there is one.
  std::optional<FileState> Get(std::string_view path) const;
  // The record of `path`; std::out_of_range when there is none.
  FileState at(std::string_view path) const;
  // Adds the record of `path`, or replaces the one there is.
  void Set(std::string_view path, const FileState& r);
  // Deletes the record of `path`; whether there was one.
  bool erase(std::string_view path);
  void clear();

  // Calls f(path, record) for every record, in ascending byte order of the
  // paths (the order of the state file).
  template <class F>
  void ForEach(F&& f) const {
    FileState r;
    VisitSorted([&](Index i) {
      Read(i, r);
      f(PathAt(i), static_cast<const FileState&>(r));
    });
  }

  bool operator==(const Records& other) const;

  // How many changes (records added, replaced, erased, or all cleared) the
  // records have had since they were made: equal counts at two moments
  // mean that nothing changed in between.
  uint64_t Changes() const { return changes_; }

  // ---- positions, for the check ----------------------------------------------
  // The position of `path`'s record, or kNone. With a `near` position, the
  // record stored right after it is tried first (release lists and state
  // files are both in path order, so a walk along the list mostly finds its
  // records one after the other).
  Index Find(std::string_view path, Index near = kNone) const;
  // Positions run from 0 to below End(); an erased record leaves its
  // position dead until the next compaction.
  Index End() const { return static_cast<Index>(entries_.size()); }
  bool LiveAt(Index i) const { return (entries_[i].flags & kDead) == 0; }
  std::string_view PathAt(Index i) const;
  // Fills `out` with the record at `i`, reusing its texts' memory.
  void Read(Index i, FileState& out) const;
  int64_t SizeAt(Index i) const { return entries_[i].size; }
  int64_t ModTimeAt(Index i) const { return entries_[i].mtime; }
  bool PatchedAt(Index i) const { return (entries_[i].flags & kPatched) != 0; }
  // Whether the record at `i` names exactly this hash and this mode.
  bool SameRelease(Index i, std::string_view sha256, std::string_view mode) const;
  // Replaces the record at `i`.
  void Replace(Index i, const FileState& r);

 private:
  friend struct RecordsCodec;  // the state file's reader and writer (state.cc)

  enum : uint8_t {
    kPatched = 1,
    kHashBytes = 2,  // the hash is `hash` (else: empty, or the text in odd_)
    kModeKeep = 4,   // mode "keep" (else: empty, or the text in odd_)
    kDead = 8,       // erased; the slot is reused by the next compaction
  };
  struct Entry {
    int64_t size = 0;
    int64_t mtime = 0;
    uint64_t path_at = 0;  // offset in paths_
    uint32_t path_len = 0;
    uint32_t odd = 0;  // 1 + the index in odd_ of unusual texts, or 0
    uint8_t hash[32] = {};
    uint8_t flags = 0;
  };
  // The texts of a record that the compact form cannot hold.
  struct Odd {
    std::string hash;  // used unless kHashBytes
    std::string mode;  // used unless kModeKeep
  };

  // A record in its stored form, without its path.
  Entry Pack(const FileState& r);
  Index Append(std::string_view path, const Entry& e, bool known_new);
  void Store(Index i, const Entry& e);
  void IndexInsert(Index i);
  void IndexRemove(Index i);
  void Grow();
  void Compact();
  static size_t HashOf(std::string_view path);
  template <class F>
  void VisitSorted(F&& f) const {
    if (sorted_) {
      for (Index i = 0; i < entries_.size(); ++i) {
        if ((entries_[i].flags & kDead) == 0) f(i);
      }
      return;
    }
    for (Index i : SortedOrder()) f(i);
  }
  std::vector<Index> SortedOrder() const;

  std::vector<Entry> entries_;
  std::string paths_;
  std::vector<Odd> odd_;
  std::vector<Index> table_;  // open addressing, linear probing; kNone is free;
                              // empty while sorted_
  size_t live_ = 0;
  size_t dead_ = 0;
  uint64_t changes_ = 0;
  bool sorted_ = true;  // entries_ are in ascending path order, the dead ones too
};

struct State {
  std::string Version;  // "version"
  Records Files;        // "files", keyed by release path
  // Whether LoadState read this state from a sound state file: saving it
  // again unchanged would write what the file already says.
  bool FromFile = false;

  // Encodes and writes DIR/.quillfen/state.json atomically, creating the
  // data folder when it is missing. Errors: the folder's or the write's.
  Status Save(const std::filesystem::path& dir) const;
  // Records the file of `e` that the launcher has just rewritten (its size
  // and time as found on disk, the release's hash, patched). Errors: the
  // file's stat error; the record is then left as it was.
  Status MarkPatched(const std::filesystem::path& dir, const manifest::File& e);
};

// Never fails: a missing or damaged file gives an empty state.
State LoadState(const std::filesystem::path& dir);
// The state held by the text of a state file; a damaged text gives an empty
// state.
State DecodeState(std::string_view text);
// The exact one-line encoding of the state file.
std::string EncodeState(const State& s);

}  // namespace update
