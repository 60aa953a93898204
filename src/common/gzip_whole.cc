// GunzipWhole on libdeflate; see gzip.h. Built where libdeflate is found,
// else gzip_whole_none.cc stands in.
//
// Threads: each thread keeps one decompressor of its own for its life.
#include <libdeflate.h>

#include <memory>

#include "common/gzip.h"

namespace common {
namespace {

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* Decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

bool HaveWholeGunzip() { return true; }

WholeGzipResult GunzipWhole(std::string_view data, char* out, size_t cap) {
  // A header CRC (FHCRC) is skipped by libdeflate but checked by zlib, and
  // reserved flags are refused by both: such headers are left to GzipReader.
  constexpr unsigned char kHeaderCrcOrReserved = 0x02 | 0xe0;
  if (data.size() < 10 || (static_cast<unsigned char>(data[3]) & kHeaderCrcOrReserved) != 0) {
    return {};
  }
  libdeflate_decompressor* d = Decompressor();
  if (d == nullptr) return {};
  size_t used = 0;
  size_t produced = 0;
  const libdeflate_result rc =
      libdeflate_gzip_decompress_ex(d, data.data(), data.size(), out, cap, &used, &produced);
  // Exactly one member and nothing after it; the rest is GzipReader's to judge.
  if (rc != LIBDEFLATE_SUCCESS || used != data.size()) return {};
  return {WholeGzip::kDone, produced};
}

}  // namespace common
