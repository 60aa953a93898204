// The update engine's internals: the pieces that only the engine's own
// files and its tests use. Nothing outside src/update and the tests may
// include this header; the lower-case names follow the engine's rule that
// such names are internal.
//
// Threads: get and download run on whichever task calls them (a worker of
// Apply, or the run's task); their body handlers run on the HTTP client's
// threads and touch only the attempt's own locals. The Timing values are set
// by tests before a run starts and only read while one runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/files.h"
#include "common/limits.h"
#include "manifest/manifest.h"
#include "update/check.h"
#include "update/progress.h"
#include "update/source.h"
#include "update/state.h"

namespace update::internal {

// One bounded GET of src.BaseURL + name: the whole body, or an error
// ("NAME: the server answered 404 Not Found", "NAME is larger than
// expected", or the client's own error).
common::Result<std::string> get(const Source& src, std::stop_token stop, std::string_view name,
                                int64_t limit);

// A download failure that is not attempted again: a wrong object, or a file
// that cannot be written. Apply tests for it anywhere in the cause chain.
inline constexpr common::ErrorKind kFatal{"update: final download failure"};
common::Error fatalError(std::string msg);

// One attempt at downloading entry `e` from `src` into folder `dir`: the
// bytes received in this attempt, and an error or nothing. Received bytes
// are added to `counter` as they arrive, except the first `counted` of
// them, which earlier attempts at the same entry added already.
std::pair<int64_t, common::Status> download(const Source& src, std::stop_token stop,
                                            const std::filesystem::path& dir,
                                            std::atomic<int64_t>& counter, const manifest::File& e,
                                            int64_t counted = 0);

// Removes what of the old release stands in the way of `plan` in `dir`
// (in_the_way.cc): a file where the release needs a folder; a folder,
// emptied of its installed files, where a planned file goes. Drops the
// records of what it deletes. Fails, naming the release path, when what is
// in the way was not installed by the launcher.
common::Status clearTheWay(const std::filesystem::path& dir, const manifest::Manifest& m,
                           const Plan& plan, State& state);

// Whether `rel` is a folder on disk in `dir` that the release `m` needs
// (one of its Dirs, or a folder above one of its files).
bool releaseFolderAt(const std::filesystem::path& dir, const manifest::Manifest& m,
                     const std::string& rel);

// Downloads that resume: an object of at least this many bytes to transfer
// keeps what it received in a resume file of its own beside the
// destination, ".qln-r" + 32 hex digits (from the entry's path, hash and
// gzip flag) + ".part", which outlives the attempt, the run and the process;
// the next attempt asks only for the rest ("Range: bytes=N-").
inline constexpr int64_t kResumeMinBytes = 4 << 20;
// The bytes the entry's object transfers: the packed size of a gzip object
// (when known), else the file's size.
int64_t transferSize(const manifest::File& e);
bool resumable(const manifest::File& e);
// The entry's resume file.
std::filesystem::path resumePath(const std::filesystem::path& dir, const manifest::File& e);

// Removes every ".qln-*.part" file under `dir` (not in its data folder, no
// link followed) that is not in `needed`; returns how many it removed.
int removeStaleParts(const std::filesystem::path& dir,
                     const std::set<std::filesystem::path>& needed);

// Whether the file of `e` on disk matches, and a fresh record describing it.
// With a `sight` (a look taken a moment ago, not kUnseen), the file's
// attributes are taken from it instead of the system; `walker` (below
// `dir`), when given, makes the looks that are still needed.
std::pair<bool, FileState> fileMatches(const std::filesystem::path& dir, const FileState& prev,
                                       bool had_prev, const manifest::File& e, bool full,
                                       const Sightings::Sight* sight = nullptr,
                                       common::StatWalker* walker = nullptr);
// Whether fileMatches, in an ordinary check with this `sight`, accepts the
// file with a fresh record equal to its old one: the record (of the given
// size, time and patched flag; `same` when it names e's hash and mode)
// stays as it is. The check decides such entries without a worker.
bool sightKeepsRecord(int64_t size, int64_t mtime_ns, bool patched, bool same,
                      const manifest::File& e, const Sightings::Sight& sight);

// Speed and time-left estimate over the last ~20 seconds of reports.
class rateWindow {
 public:
  struct Estimate {
    double speed = 0;
    double eta = 0;
  };
  Estimate add(std::chrono::steady_clock::time_point now, const Progress& p);

 private:
  struct rateSample {
    std::chrono::steady_clock::time_point at;
    int64_t bytes = 0;
    int64_t files = 0;
  };
  std::deque<rateSample> samples_;
};

// Timing seams: the real values in the product, shorter ones in tests.
struct Timing {
  std::chrono::milliseconds report_every{250};
  // Wait before attempt n (1..3) is n*n times this.
  std::chrono::milliseconds retry_unit{1000};
  // Pause before the release list and signature are fetched once more when
  // they do not match (a publish between the two requests).
  std::chrono::milliseconds refetch_pause{2000};
  // How long a transfer of the run's HTTP client may receive nothing before
  // it fails (net::ClientOptions::stall_timeout).
  std::chrono::milliseconds transfer_stall{common::kTransferStallSeconds * 1000};
};
Timing& timing();

}  // namespace update::internal
