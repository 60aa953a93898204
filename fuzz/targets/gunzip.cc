// The one gzip reader (common::Gunzip), which the release list fetch, the
// apply step and the publisher's tool share. The input is the compressed
// body. The reader is run with a small and a large output limit: the output
// never exceeds the limit, and what is read in full under the large limit
// is, cut to the small one, what the small limit gives.
#include <algorithm>

#include "common/gzip.h"
#include "support.h"
namespace {

constexpr size_t kSmall = 100;
constexpr size_t kLarge = 1 << 20;

template <class Reader>
common::Result<std::string> Read(Reader read, std::string_view in, size_t limit) {
  auto out = read(in, limit);
  if (out) fuzz::Check(out->size() <= limit, "the output passed the limit", in);
  return out;
}

template <class Reader>
common::Result<std::string> Both(const char* name, Reader read, std::string_view in) {
  auto large = Read(read, in, kLarge);
  auto small = Read(read, in, kSmall);
  if (large) {
    fuzz::Check(small.has_value(), name, "refuses under a small limit what it reads under a large one");
    fuzz::Check(*small == large->substr(0, std::min(kSmall, large->size())), name,
                "the small limit gives other bytes than the large one");
  }
  return large;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  (void)Both(
      "common::Gunzip",
      [](std::string_view b, size_t limit) { return common::Gunzip(b, static_cast<int64_t>(limit)); },
      in);
  return 0;
}
