// The one gzip reader (common::Gunzip), which the release list fetch, the
// apply step and the publisher's tool share. The input is the compressed
// body. The reader is run with a small and a large output limit: the output
// never exceeds the limit, and what is read in full under the large limit
// is, cut to the small one, what the small limit gives. The decoder of
// whole objects (common::GunzipWhole) vouches only for what the streaming
// reader reads in full to the same bytes.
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
  auto large = Both(
      "common::Gunzip",
      [](std::string_view b, size_t limit) { return common::Gunzip(b, static_cast<int64_t>(limit)); },
      in);
  std::string out(kLarge, '\0');
  const common::WholeGzipResult whole = common::GunzipWhole(in, out.data(), out.size());
  if (whole.outcome == common::WholeGzip::kDone) {
    fuzz::Check(whole.size <= kLarge, "GunzipWhole wrote past its room", in);
    // Room for one byte more: the streaming reader then reads to the end.
    auto streamed = common::Gunzip(in, static_cast<int64_t>(kLarge) + 1);
    fuzz::Check(streamed.has_value(), "GunzipWhole vouches for what the streaming reader refuses",
                in);
    fuzz::Check(*streamed == out.substr(0, whole.size),
                "GunzipWhole gives other bytes than the streaming reader", in);
  }
  (void)large;
  return 0;
}
