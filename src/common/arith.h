// Saturating arithmetic on byte counts. Sizes come from release lists that
// anyone with the key (or a mistake in publishing) may fill with any value,
// and a sum that wraps would turn a huge download into a small one: these
// stop at the largest value instead.
#pragma once

#include <cstdint>
#include <limits>

namespace common {

// a + b, held at INT64_MAX or INT64_MIN instead of wrapping.
inline int64_t AddSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// a + b, held at UINT64_MAX instead of wrapping.
inline uint64_t AddSat(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

}  // namespace common
