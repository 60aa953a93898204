// The read-only attribute of a file, the one platform-dependent piece of the
// options file: on Windows the file attribute, on POSIX systems the owner's
// write permission bit. Internal to the package and its tests.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace gameopt::internal {

// Whether the existing file at `path` is read-only.
common::Result<bool> IsReadOnly(const std::filesystem::path& path);

// Sets or clears the attribute; every other permission stays as it is.
// Errors carry the system's message.
common::Status SetReadOnly(const std::filesystem::path& path, bool read_only);

}  // namespace gameopt::internal
