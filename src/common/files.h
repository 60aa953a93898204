// File helpers shared by the packages: whole-file reads and writes, file
// times as nanoseconds since 1970 UTC, and random names for temporary files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// The whole content of a file, or the system's error text.
Result<std::string> ReadFile(const std::filesystem::path& path);
// Writes `data` to `path` (created or truncated). Not atomic.
Status WriteFile(const std::filesystem::path& path, std::string_view data);

// Size and last-modification time (ns since 1970-01-01 UTC) of a regular
// file, following symbolic links.
struct FileInfo {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool regular = false;
};
Result<FileInfo> Stat(const std::filesystem::path& path);

// A random decimal number for the names of temporary files.
std::string RandomDecimal();

// Creates a new file that did not exist, named `prefix` + random decimal +
// `suffix` in `dir`, open for writing. Returns the path and a descriptor.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};
Result<TempFile> CreateTemp(const std::filesystem::path& dir, std::string_view prefix,
                            std::string_view suffix);

// The text of an errno value, or of a std::error_code.
std::string ErrnoText(int err);
// "op path: reason", the shape of file-system error texts.
Error PathError(std::string_view op, const std::filesystem::path& path, int err);
// "rename from to: reason", the text of a failed rename.
Error RenameError(const std::filesystem::path& from, const std::filesystem::path& to, int err);

}  // namespace common
