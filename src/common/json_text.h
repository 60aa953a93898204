// Writing JSON text the way Go's encoding/json writes it, for the files whose
// bytes are fixed (the state file) or signed (the release list), and the
// nesting test of the documents read with the JSON library (its bound is in
// common/limits.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace common
