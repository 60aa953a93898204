// Signed release pieces for tests; see testsupport/release.h.
#include "testsupport/release.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/strings.h"
#include "crypto/crypto.h"

namespace testsupport {

// Builds release pieces for tests: gzip data, signature files, signed manifests and repeatable
// noise. SignList ties them together by encoding the manifest once, then signing and compressing
// those same bytes.
std::string Gzip(std::string_view data, int level) {
  z_stream z{};
  // Adding 16 to MAX_WBITS selects a gzip wrapper instead of a zlib one.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound makes room for the worst case, so one deflate call with Z_FINISH can end the
  // stream.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A failed signing fails the test and leaves just a newline.
std::string SignatureFile(std::string_view seed, std::string_view json) {
  auto sig = crypto::Ed25519Sign(seed, json);
  EXPECT_TRUE(sig.has_value()) << (sig ? "" : sig.error().text());
  return common::HexEncode(sig.value_or("")) + "\n";
}

SignedList SignList(const manifest::Manifest& m, std::string_view seed) {
  SignedList r;
  r.json = manifest::Encode(m);
  r.sig = SignatureFile(seed, r.json);
  r.gz = Gzip(r.json);
  return r;
}

std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // The + 1 starts seed 0 at 1, because xorshift never leaves zero.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace testsupport
