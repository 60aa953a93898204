// The update check: compares the game folder with a verified release list
// and the state records, and plans what to download and what to remove.
//
// Threads: Check runs on the caller's task and starts its own eight workers,
// which call the progress callback; it joins them before it returns. It
// guards the State's map with a lock of its own while they run. LookAhead
// runs on the caller's task too (in a run, a task beside the release list's
// fetch) with threads of its own, joined before it returns; it only reads
// the records, and nothing may change them meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "manifest/manifest.h"
#include "update/progress.h"
#include "update/state.h"

namespace update {

using common::Result;

struct Plan {
  std::vector<manifest::File> Download;
  std::vector<std::string> Remove;
  int64_t BytesTotal = 0;  // bytes to transfer: packed sizes for gzip objects
                           // (the file's size when the packed one is negative)
};

// What the files that a state records looked like a moment before the
// check, one sighting per record position (Records::Index). The check takes
// a file's sighting in place of looking at the file itself, so that the
// looking can be done ahead, while the release list is still being fetched
// and verified (it needs nothing from the list: the state names the files).
struct Sightings {
  // size >= 0: a regular file of that size and time; kGone: nothing that
  // could be a match was there (missing, not a regular file, not reachable);
  // kUnseen: not looked at (an unsafe path, or the looking was stopped).
  static constexpr int64_t kGone = -1;
  static constexpr int64_t kUnseen = -2;
  struct Sight {
    int64_t size = kUnseen;
    int64_t mtime_ns = 0;
  };
  std::vector<Sight> at;
};

// Looks at the file of every record below `dir` whose path SafePath
// accepts, on as many threads as the process has processors (at most
// eight), each walking runs of records in path order so that it looks up
// each file relative to its open folder.
// Stops early when `stop` is asked, leaving the rest unseen.
Sightings LookAhead(std::stop_token stop, const std::filesystem::path& dir,
                    const Records& records);

// Compares the folder with the release list (ordinarily, or in full when
// `full`: every file whose size matches is hashed), updating the state's
// records in memory. Reports every 500 decided entries. The only error is
// cancellation ("context canceled"). With `seen` (LookAhead's of these very
// records, none erased since), a file whose record was seen is judged by
// its sighting instead of a look of its own.
Result<Plan> Check(std::stop_token stop, const std::filesystem::path& dir,
                   const manifest::Manifest& m, State& state, bool full,
                   const ProgressFunc& progress, const Sightings* seen = nullptr);

}  // namespace update
