// Readable test failure messages for the update engine's records.
#pragma once

#include <ostream>

#include "update/state.h"

namespace update {

inline void PrintTo(const FileState& f, std::ostream* os) {
  *os << "{s=" << f.Size << " t=" << f.ModTime << " h=" << f.SHA256 << " m=" << f.Mode
      << " p=" << f.Patched << "}";
}

}  // namespace update
