// The local state file DIR/.quillfen/state.json: what each file of the game
// folder looked like when the launcher last verified or wrote it, so that an
// ordinary check needs no hashing.
//
// Threads: LoadState, Save and MarkPatched run on the update run's task
// while no worker is active and take no lock; the workers of Check and
// Apply guard the map with a lock of their own while they run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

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

struct State {
  std::string Version;                     // "version"
  std::map<std::string, FileState> Files;  // "files", keyed by release path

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
// The exact one-line encoding of the state file.
std::string EncodeState(const State& s);

}  // namespace update
