// Whole-file replacement for the game-integration files: the new content is
// written to a temporary file in the destination's folder and renamed over
// the destination, so readers see the old file or the new one, never a part.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace launcher {

// Writes `data` to `tmp` (created, or truncated when it exists) and renames
// it over `dest`. On any failure the temporary file is removed, `dest` is
// left as it was, and the error carries the system's message.
common::Status replaceFileVia(const std::filesystem::path& tmp, const std::filesystem::path& dest,
                              std::string_view data);

// The same through a fresh ".tmp-<random>" file beside `dest`: the form for
// files in the data folder (caches).
common::Status replaceDataFile(const std::filesystem::path& dest, std::string_view data);

}  // namespace launcher
