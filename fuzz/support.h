// Helpers shared by the fuzz targets: a property check that aborts (so that
// libFuzzer and the replay runner both report it as a crash), a scratch
// folder for the targets whose parser reads a file, and input splitting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

// Prints "property failed: WHAT" and the two texts (escaped), then aborts.
[[noreturn]] void Fail(std::string_view what, std::string_view a = {}, std::string_view b = {});

inline void Check(bool ok, std::string_view what, std::string_view a = {},
                  std::string_view b = {}) {
  if (!ok) Fail(what, a, b);
}

// A folder of this process's own, made on first use under $TMPDIR (else
// /tmp) and removed when the process ends.
const std::filesystem::path& ScratchDir();

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before and after the first `sep`; all of it and "" when `sep`
// is missing.
inline std::pair<std::string_view, std::string_view> SplitOnce(std::string_view s,
                                                               std::string_view sep) {
  size_t at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}};
  return {s.substr(0, at), s.substr(at + sep.size())};
}

}  // namespace fuzz
