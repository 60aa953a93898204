// See content_range.h.
#include "net/content_range.h"

namespace net {
namespace {

// Cuts the text after "bytes " at its first '-' and first '/' and converts the pieces strictly,
// digit by digit. The outcome then replaces both range fields of a ResponseHead, also when nothing
// could be read.
bool Number(std::string_view t, int64_t* out) {
  if (t.empty() || t.size() > 18) return false;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

ContentRange ParseContentRange(std::string_view value) {
  ContentRange r;
  if (!value.starts_with("bytes ")) return r;
  const std::string_view v = value.substr(6);
  // In "bytes -1-199/200" the first '-' is at position 0, so FIRST is empty and Number refuses it.
  const size_t dash = v.find('-'), slash = v.find('/');
  int64_t first = -1, last = -1, total = -1;
  if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash &&
      Number(v.substr(0, dash), &first) && Number(v.substr(dash + 1, slash - dash - 1), &last) &&
      last >= first) {
    r.first = first;
    if (Number(v.substr(slash + 1), &total) && total > last) r.total = total;
  }
  return r;
}

void ReadContentRange(std::string_view value, ResponseHead* head) {
  const ContentRange r = ParseContentRange(value);
  head->range_first = r.first;
  head->range_total = r.total;
}

}  // namespace net
