// The update engine: the file server as one run sees it (Source), the local
// state file (State), the check that plans an update (Check) and the step
// that downloads and applies the plan (Apply). Everything here is free of
// any window or page; the launcher's update run and quillfen-tool's headless
// update both drive it.
//
// Threads: Fetch, LoadState, Save and MarkPatched run on the caller's task
// while no worker is active. Check and Apply start their own workers and
// guard the State's map with one lock of their own while they run; progress
// callbacks are called from worker or reporter tasks and must be safe for
// concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "manifest/manifest.h"
#include "net/http.h"

namespace update {

using common::Result;
using common::Status;

// ---- Update source and release list fetch ---------------------------------

struct Source {
  std::string BaseURL;           // release folder address, always ending in "/"
  std::string PublicKey;         // 32-byte release key
  std::shared_ptr<net::Client> Client;  // shared by every request of one run

  // One bounded GET of BaseURL + name: the whole body, or an error
  // ("NAME: the server answered 404 Not Found", "NAME is larger than expected",
  // or the client's own error).
  Result<std::string> get(std::stop_token stop, std::string_view name, int64_t limit) const;

  // The verified and validated release list. Reuses the copy in the data
  // folder of `dir` while the signature is unchanged, and rewrites the copy
  // after a fresh download.
  Result<manifest::Manifest> Fetch(std::stop_token stop, const std::filesystem::path& dir) const;

  // Carries out a plan; see apply.cc.
  Status Apply(std::stop_token stop, const std::filesystem::path& dir,
               const manifest::Manifest& m, const struct Plan& plan, struct State& state,
               const std::function<void(const struct Progress&)>& progress) const;

  // One attempt at downloading entry `e` into folder `dir`: the bytes received
  // in this attempt, and an error or nothing.
  std::pair<int64_t, Status> download(std::stop_token stop, const std::filesystem::path& dir,
                                      std::atomic<int64_t>& counter,
                                      const manifest::File& e) const;

  // One verified download of an object to `dest`, without retry or progress.
  Status DownloadTo(std::stop_token stop, std::string_view sha256, int64_t size, bool gzip,
                    const std::filesystem::path& dest) const;
};

// Builds a Source for the `files` address: "/" appended when missing, and a
// new HTTP client with the update settings.
Source NewSource(std::string files, std::string public_key);

// The release list's gzip reader: members one after another read as one
// stream, output cut at `limit` bytes without an error; failures are "the
// release list is damaged: ...". Fetch's own step, declared for the fuzzer.
Result<std::string> Gunzip(std::string_view in, int64_t limit);

// Writes `data` to `dest` through a ".tmp-*" file in the same folder and a
// rename over the destination.
Status writeAtomic(const std::filesystem::path& dest, std::string_view data);

// The data folder of an install folder: DIR/.quillfen
std::filesystem::path DataDir(const std::filesystem::path& dir);

// Joins a "/"-separated release path to a folder with native separators.
std::filesystem::path JoinRelease(const std::filesystem::path& dir, std::string_view rel);

// ---- Local state file -----------------------------------------------------

struct FileState {
  int64_t Size = 0;     // "s"
  int64_t ModTime = 0;  // "t", ns since 1970-01-01 UTC
  std::string SHA256;   // "h"
  std::string Mode;     // "m", omitted when empty
  bool Patched = false; // "p", omitted when false
  bool operator==(const FileState&) const = default;
};

struct State {
  std::string Version;                    // "version"
  std::map<std::string, FileState> Files;  // "files", keyed by release path

  // Encodes and writes DIR/.quillfen/state.json atomically.
  Status Save(const std::filesystem::path& dir) const;
  // Records the file of `e` that the launcher has just rewritten.
  Status MarkPatched(const std::filesystem::path& dir, const manifest::File& e);
};

// Never fails: a missing or damaged file gives an empty state.
State LoadState(const std::filesystem::path& dir);
// The exact one-line encoding of the state file.
std::string EncodeState(const State& s);

// ---- Progress ---------------------------------------------------------------

struct Progress {
  std::string Phase;  // "check" or "download"
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double Speed = 0;       // bytes per second over the rate window
  double ETASeconds = 0;  // seconds left
  std::string Current;    // check: path just decided; download: always empty
};
using ProgressFunc = std::function<void(const Progress&)>;

// The "progress" event's JSON object, its keys the field names.
nlohmann::json ProgressJSON(const Progress& p);

// ---- Update check ------------------------------------------------------------

struct Plan {
  std::vector<manifest::File> Download;
  std::vector<std::string> Remove;
  int64_t BytesTotal = 0;
};

// Compares the folder with the release list (ordinarily, or in full when
// `full`), updating the state's records in memory. The only error is
// cancellation.
Result<Plan> Check(std::stop_token stop, const std::filesystem::path& dir,
                   const manifest::Manifest& m, State& state, bool full,
                   const ProgressFunc& progress);

// Whether the file of `e` on disk matches, and a fresh record describing it.
std::pair<bool, FileState> fileMatches(const std::filesystem::path& dir, const FileState& prev,
                                       bool had_prev, const manifest::File& e, bool full);

// SHA-256 of a file's whole content as 64 lowercase hex digits.
Result<std::string> hashFile(const std::filesystem::path& path);

// ---- Download and apply --------------------------------------------------------

// A download failure that is not attempted again.
common::Error fatalError(std::string msg);

// Renames `src` onto `dst`; a read-only destination is made writable (0644)
// and the rename tried once more.
Status replace(const std::filesystem::path& src, const std::filesystem::path& dst);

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
};
Timing& timing();

}  // namespace update
