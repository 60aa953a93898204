// Writing JSON text the way Go's encoding/json writes it, for the files whose
// bytes are fixed (the state file) or signed (the release list), and the
// nesting test of the documents read with the JSON library (its bound is in
// common/limits.h).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/limits.h"

namespace common {

// Appends `s` as a JSON string the way Go's encoder writes it: <, > and &
// as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, control bytes as
// \n, \r, \t, \b, \f or \u00XX, and each invalid UTF-8 byte as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Whether arrays and objects in the JSON text `s` nest more than `limit`
// levels deep, brackets inside strings not counted. Any text is measured,
// valid JSON or not; the part of a text that is valid JSON, exactly.
bool JSONNestedDeeper(std::string_view s, size_t limit);

// The readers' fast step through a JSON string's plain bytes: moves `q`
// sixteen bytes at a time past printable ASCII, stopping in the block that
// holds a quote, a backslash, a control byte or a byte of 0x80 and above (at
// that byte), or when fewer than sixteen bytes are left. The caller goes on
// byte by byte from there. Without SSE2 it returns `q` as it is.
inline const unsigned char* SkipPlainJSONBlocks(const unsigned char* q,
                                                const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Signed comparison: bytes of 0x80 and above are negative, so "less
    // than 0x20" finds control and non-ASCII bytes together.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return q + __builtin_ctz(static_cast<unsigned>(mask));
    q += 16;
  }
#else
  (void)end;
#endif
  return q;
}

// The readers' test for a fixed piece of text: whether `literal` stands at
// `p` (before `end`), and if so moves `p` past it. Its length is known when
// compiling, so the comparison is a few instructions.
template <size_t N>
inline bool SkipLiteral(const char*& p, const char* end, const char (&literal)[N]) {
  constexpr size_t n = N - 1;
  if (static_cast<size_t>(end - p) < n || std::memcmp(p, literal, n) != 0) return false;
  p += n;
  return true;
}

}  // namespace common
