// Where the update engine's files lie in a game folder: the data folder
// (DIR/.quillfen, which holds the state file and the copy of the release
// list) and the place of a release path on disk. Release paths are
// "/"-separated everywhere and turn into native paths only here.
//
// Both functions are pure and may be called from any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace update {

// The data folder of an install folder: DIR/.quillfen
std::filesystem::path DataDir(const std::filesystem::path& dir);

// Joins a "/"-separated release path (UTF-8) to a folder with native
// separators. Leading separators of `rel` are dropped, so the result always
// lies under `dir`; callers vet `rel` with manifest::SafePath first.
std::filesystem::path JoinRelease(const std::filesystem::path& dir, std::string_view rel);

}  // namespace update
