// Reading a Content-Range answer, shared by the HTTP backends.
#pragma once

#include <string_view>

#include "net/http.h"

namespace net {

// Fills head->range_first and head->range_total from a Content-Range value
// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"). A value that is not of that
// form, numbers beyond int64 or out of order leave both at -1; a TOTAL that
// is "*" or not beyond LAST leaves range_total at -1.
void ReadContentRange(std::string_view value, ResponseHead* head);

}  // namespace net
