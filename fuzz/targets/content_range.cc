// The Content-Range header of a resumed download ("bytes FIRST-LAST/TOTAL").
// Whatever the text: both fields are -1 or a number read from it, a total
// is never given without a first byte, is always past it and is the digits
// at the end of the text. The input's first 24 bytes also make three numbers,
// written as a header, which must read back exactly.
#include "net/content_range.h"

#include <cstring>
#include <string>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const net::ContentRange r = net::ParseContentRange(text);
  fuzz::Check(r.first >= -1 && r.total >= -1, "a field below -1", text);
  if (r.first >= 0) {
    fuzz::Check(text.starts_with("bytes "), "read a range without the unit", text);
    fuzz::Check(text.find(std::to_string(r.first)) != std::string_view::npos,
                "a first byte that is not in the text", text);
  } else {
    fuzz::Check(r.total == -1, "a total without a first byte", text);
  }
  if (r.total >= 0) {
    fuzz::Check(r.total > r.first, "a total not past the first byte", text);
    const std::string_view tail = text.substr(text.rfind('/') + 1);
    fuzz::Check(!tail.empty() && tail.find_first_not_of("0123456789") == std::string_view::npos,
                "a total that is not the digits at the end", text);
  }

  if (size >= 24) {
    uint64_t n[3];
    std::memcpy(n, data, sizeof n);
    const int64_t limit = 1000000000000000000;  // 18 digits at most
    const int64_t first = int64_t(n[0] % limit), last = int64_t(n[1] % limit),
                  total = int64_t(n[2] % limit);
    const std::string header =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
    const net::ContentRange w = net::ParseContentRange(header);
    fuzz::Check(w.first == (last >= first ? first : -1), "first byte read wrongly", header);
    fuzz::Check(w.total == (last >= first && total > last ? total : -1), "total read wrongly",
                header);
    const net::ContentRange star = net::ParseContentRange("bytes " + std::to_string(first) + "-" +
                                                          std::to_string(last) + "/*");
    fuzz::Check(star.first == w.first && star.total == -1, "a total of * read wrongly", header);
  }
  return 0;
}
