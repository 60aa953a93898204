#include "net/content_range.h"

#include <cstdint>
#include <string>

namespace net {

void ReadContentRange(std::string_view value, ResponseHead* head) {
  head->range_first = -1;
  head->range_total = -1;
  if (!value.starts_with("bytes ")) return;
  std::string_view v = value.substr(6);
  auto number = [](std::string_view t, int64_t* out) {
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    *out = std::stoll(std::string(t));
    return true;
  };
  const size_t dash = v.find('-'), slash = v.find('/');
  int64_t first = -1, last = -1, total = -1;
  if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash &&
      number(v.substr(0, dash), &first) && number(v.substr(dash + 1, slash - dash - 1), &last) &&
      last >= first) {
    head->range_first = first;
    if (number(v.substr(slash + 1), &total) && total > last) head->range_total = total;
  }
}

}  // namespace net
