// Go-style "%q" quoting: the value in double quotes, with backslash escapes
// for quotes, backslashes, control bytes, invalid UTF-8 and code points that
// cannot be printed. Used in every message that shows a path or a value.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Returns `s` quoted as Go's strconv.Quote does it.
std::string Quote(std::string_view s);

// True when the code point is printable by Go's rules (letters, marks,
// numbers, punctuation, symbols and the ASCII space).
bool IsPrint(char32_t r);

}  // namespace common
