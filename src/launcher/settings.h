// The launcher's own settings in the data folder: ".quillfen/settings.json",
// a JSON object; today one key, "limitRate", the download speed limit in
// bytes per second (0 or absent: none). Read leniently: a missing, damaged
// or odd file gives the defaults.
//
// Threads: the functions touch only the file; App serialises its callers.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.h"

namespace launcher {

int64_t LoadSpeedLimit(const std::filesystem::path& dir);
// Keeps the other keys of the file; written all or nothing.
common::Status SaveSpeedLimit(const std::filesystem::path& dir, int64_t bytes_per_second);

}  // namespace launcher
