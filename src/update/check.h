// The update check: compares the game folder with a verified release list
// and the state records, and plans what to download and what to remove.
//
// Threads: Check runs on the caller's task and starts its own eight workers,
// which call the progress callback; it joins them before it returns. It
// guards the State's map with a lock of its own while they run.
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

// Compares the folder with the release list (ordinarily, or in full when
// `full`: every file whose size matches is hashed), updating the state's
// records in memory. Reports every 500 decided entries. The only error is
// cancellation ("context canceled").
Result<Plan> Check(std::stop_token stop, const std::filesystem::path& dir,
                   const manifest::Manifest& m, State& state, bool full,
                   const ProgressFunc& progress);

}  // namespace update
