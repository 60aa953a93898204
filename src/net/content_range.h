// The Content-Range header of a 206 answer, as a resumed download reads
// it: "bytes FIRST-LAST/TOTAL", TOTAL possibly "*". Shared by the HTTP
// client backends.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/http.h"

namespace net {

struct ContentRange {
  int64_t first = -1;  // -1: the header does not read
  int64_t total = -1;  // -1: "*", or it does not read (or is not past LAST)
};

// `value` is the header's value without surrounding white space. Numbers
// are plain decimal digits, at most 18 of them (so every one fits in
// int64); LAST below FIRST, or any other form, leaves both at -1.
ContentRange ParseContentRange(std::string_view value);

// The same, into head->range_first and head->range_total.
void ReadContentRange(std::string_view value, ResponseHead* head);

}  // namespace net
