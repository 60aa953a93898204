// Readable test failure messages for the update engine's records, and the
// records as an ordinary map, for comparing them with a table of cases.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "update/state.h"

namespace update {

inline void PrintTo(const FileState& f, std::ostream* os) {
  *os << "{s=" << f.Size << " t=" << f.ModTime << " h=" << f.SHA256 << " m=" << f.Mode
      << " p=" << f.Patched << "}";
}

inline std::map<std::string, FileState> AsMap(const Records& r) {
  std::map<std::string, FileState> m;
  r.ForEach([&](std::string_view path, const FileState& f) { m.emplace(path, f); });
  return m;
}

inline void PrintTo(const Records& r, std::ostream* os) {
  *os << "{";
  r.ForEach([&](std::string_view path, const FileState& f) {
    *os << "\n  " << path << ": ";
    PrintTo(f, os);
  });
  *os << "}";
}

}  // namespace update
