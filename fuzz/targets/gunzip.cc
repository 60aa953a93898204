// The gzip readers: the update engine's reader of the release list
// (update::Gunzip) and the publisher's tool's (tool::GunzipBytes). The
// input is the compressed body. Each reader is run with a small and a
// large output limit: the output never exceeds the limit; what is read in
// full under the large limit is, cut to the small one, what the small
// limit gives; and where both readers read a body in full they agree.
#include <algorithm>

#include "support.h"
#include "tools/tool_io.h"
#include "update/update.h"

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
  auto engine = Both(
      "update::Gunzip",
      [](std::string_view b, size_t limit) { return update::Gunzip(b, static_cast<int64_t>(limit)); },
      in);
  auto tool = Both(
      "tool::GunzipBytes", [](std::string_view b, size_t limit) { return tool::GunzipBytes(b, limit); },
      in);
  if (engine && tool && engine->size() < kLarge && tool->size() < kLarge) {
    fuzz::Check(*engine == *tool, "the two gzip readers read the same body differently", *engine,
                *tool);
  }
  return 0;
}
