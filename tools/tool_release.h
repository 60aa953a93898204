// What a release folder holds, as the launcher reads it: "manifest.sig",
// "manifest.json.gz" (one gzip stream) and the content-addressed objects
// "objects/" + first two hex digits + "/" + SHA-256 (+ ".gz" when stored
// compressed), within the launcher's size limits (common/limits.h). Shared
// by publish and verify.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "manifest/manifest.h"

namespace tool {

inline constexpr char kListName[] = "manifest.json.gz";
inline constexpr char kSigName[] = "manifest.sig";

// "objects/ab/ab…" (+ ".gz"), '/'-separated, relative to the release folder.
using manifest::ObjectName;

// The uncompressed release list and the signature file's bytes.
struct ReleaseFiles {
  std::string json;
  std::string sig;
};

// Reads a release folder's list and signature with the launcher's limits
// and gzip reader, so a damaged stream gives the launcher's own text ("the
// release list is damaged: gzip: invalid checksum", ...) and a longer JSON
// is cut at the limit and then fails verification.
common::Result<ReleaseFiles> ReadReleaseFolder(const std::filesystem::path& dir);
// Reads a list file (plain JSON, or gzip, recognised by its magic bytes) and
// a signature file.
common::Result<ReleaseFiles> ReadReleaseFiles(const std::filesystem::path& list,
                                              const std::filesystem::path& sig);

// Runs fn(0) … fn(n-1) on `jobs` threads, handing each index to the next
// free thread. After a failure no new index is started. Returns the error of
// the lowest failed index, or success.
common::Status RunParallel(size_t n, int jobs, const std::function<common::Status(size_t)>& fn);

}  // namespace tool
