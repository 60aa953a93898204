// Writing JSON text the way Go's encoding/json writes it, for the files whose
// bytes are fixed (the state file) or signed (the release list).
#pragma once

#include <string>
#include <string_view>

namespace common {

// Appends `s` as a JSON string the way Go's encoder writes it: <, > and &
// as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, control bytes as
// \n, \r, \t, \b, \f or \u00XX, and each invalid UTF-8 byte as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace common
