// The page's "progress" event: the engine's Progress record as the JSON
// object the page reads, its keys the record's field names.
//
// A pure function; callable from any thread (the engine's workers call it
// through the update run's progress callback).
#pragma once

#include <nlohmann/json.hpp>

#include "update/progress.h"

namespace launcher {

// {"Phase", "FilesDone", "FilesTotal", "BytesDone", "BytesTotal", "Speed",
// "ETASeconds", "Current"} with the record's values.
nlohmann::json ProgressJSON(const update::Progress& p);

}  // namespace launcher
