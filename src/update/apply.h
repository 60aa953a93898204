// Download and apply: carries out a Plan, and the single verified download
// that the launcher's self-replacement uses.
//
// Threads: Apply runs on the caller's task, starts up to 32 download
// workers and one periodic reporter, and joins them all before it returns;
// the progress callback is called from the reporter and, once at the end,
// from the caller's task. DownloadTo runs wholly on the caller's task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "common/error.h"
#include "manifest/manifest.h"
#include "update/check.h"
#include "update/progress.h"
#include "update/source.h"
#include "update/state.h"

namespace update {

using common::Status;

// Brings the folder `dir` to the release list `m` as `plan` says:
//   - first removes what of the old release stands in the way (a file where
//     a folder is needed, an installed folder where a planned file goes;
//     see internal::clearTheWay), and fails before any download, naming the
//     path, when what is in the way was not installed by the launcher;
//   - creates every folder of m.Dirs (failures ignored: a file that needs the
//     folder fails on its own);
//   - downloads every planned file from `src` with up to 32 workers, each
//     object verified (size and SHA-256) in a temporary file in its
//     destination's folder (unnamed where the system allows, else
//     ".qln-*.part") and put in its place at once, so a file on disk is
//     always old or new, never half written; a failed attempt is retried up to three times
//     after 1, 4 and 9 s unless it is final (a wrong object, a file that
//     cannot be written);
//   - records each file in `state` as soon as it is in place;
//   - at the first file that fails for good (a final failure, or the fourth
//     failed attempt) cancels the other transfers and returns that failure
//     wrapped with the entry's path ("PATH: reason"); a cancellation of
//     `stop` returns "context canceled";
//   - only when every download succeeded, deletes the files of plan.Remove
//     (never a folder; a missing file counts as deleted) and drops their
//     records, then sets state.Version to m.Version.
// Reports "download" progress every 250 ms and once at the end, whatever the
// outcome. BytesDone never goes backwards: a retried file counts only the
// bytes beyond what its earlier attempts counted, and the bytes of a
// transfer stopped by a pause stay counted. The caller saves `state` afterwards either way, so that finished
// files count as done next time.
Status Apply(std::stop_token stop, const Source& src, const std::filesystem::path& dir,
             const manifest::Manifest& m, const Plan& plan, State& state,
             const ProgressFunc& progress);

// One verified download of an object from `src` to `dest`, without retry or
// progress: `dest` is replaced only by a complete file of `size` bytes whose
// SHA-256 is `sha256`. Errors as in Apply, without the path prefix.
Status DownloadTo(std::stop_token stop, const Source& src, std::string_view sha256, int64_t size,
                  bool gzip, const std::filesystem::path& dest);

}  // namespace update
