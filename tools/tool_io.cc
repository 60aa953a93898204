// Stream helpers of the release commands (common::File, zlib for the
// compressor, the launcher's gzip reader for decompression).
#include "tools/tool_io.h"

#include <zlib.h>

#include <vector>

#include "common/gzip.h"
#include "crypto/crypto.h"

namespace tool {
namespace {

constexpr size_t kBuf = 256 * 1024;

using common::Fail;

common::Error ZlibError(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return common::Error(zs.msg);
  switch (rc) {
    case Z_MEM_ERROR:
      return common::Error("out of memory");
    case Z_BUF_ERROR:
      return common::Error("unexpected end of stream");
    case Z_DATA_ERROR:
      return common::Error("invalid compressed data");
    default:
      return common::Error("zlib error " + std::to_string(rc));
  }
}

// zlib stream state released on every way out.
struct Deflater {
  z_stream zs{};
  bool ok = false;
  Deflater() {
    // 15 window bits + 16: a gzip wrapper with a zero time stamp and no name.
    ok = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
         Z_OK;
  }
  ~Deflater() {
    if (ok) deflateEnd(&zs);
  }
};

// Reads what remains of `in`, hashing it and, when `out` is given, copying
// it there.
common::Result<Digest> CopyHash(common::File& in, common::File* out,
                                std::atomic<int64_t>* progress) {
  crypto::Sha256 h;
  Digest d;
  std::vector<char> buf(kBuf);
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    h.Update(buf.data(), *n);
    d.size += static_cast<int64_t>(*n);
    if (progress) progress->fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
    if (out != nullptr) {
      if (auto st = out->Write(std::string_view(buf.data(), *n)); !st) return Fail(st.error());
    }
  }
  d.sha256 = h.HexFinal();
  return d;
}

}  // namespace

common::Result<std::string> ReadFileLimited(const std::filesystem::path& path, int64_t limit,
                                            const std::string& name) {
  // A folder opens but does not read: its read fails with the system's
  // "Is a directory".
  auto in = common::File::OpenRead(path);
  if (!in) return Fail(in.error());
  std::string out;
  std::vector<char> buf(kBuf);
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
    if (static_cast<int64_t>(out.size()) > limit) return Fail(name + " is larger than expected");
  }
  return out;
}

common::Result<Digest> HashRest(common::File& in, std::atomic<int64_t>* progress) {
  return CopyHash(in, nullptr, progress);
}

common::Result<Digest> CopyHashRest(common::File& in, common::File& out,
                                    std::atomic<int64_t>* progress) {
  return CopyHash(in, &out, progress);
}

common::Result<GzipResult> GzipRest(common::File& in, common::File& out,
                                    std::atomic<int64_t>* progress, int64_t give_up_after) {
  Deflater def;
  if (!def.ok) return Fail("cannot start the gzip compressor");
  crypto::Sha256 h;
  GzipResult r;
  std::vector<char> ibuf(kBuf), obuf(kBuf);
  bool eof = false;
  while (!eof) {
    auto got = in.Read(ibuf.data(), ibuf.size());
    if (!got) return Fail(got.error());
    const size_t n = *got;
    eof = n == 0;
    h.Update(ibuf.data(), n);
    r.input.size += static_cast<int64_t>(n);
    if (progress) progress->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    def.zs.next_in = reinterpret_cast<Bytef*>(ibuf.data());
    def.zs.avail_in = static_cast<uInt>(n);
    int flush = eof ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      def.zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
      def.zs.avail_out = static_cast<uInt>(obuf.size());
      rc = deflate(&def.zs, flush);
      if (rc == Z_STREAM_ERROR) return Fail(ZlibError(def.zs, rc));
      size_t have = obuf.size() - def.zs.avail_out;
      if (auto st = out.Write(std::string_view(obuf.data(), have)); !st) {
        return Fail(st.error());
      }
      r.output_size += static_cast<int64_t>(have);
    } while (def.zs.avail_out == 0);
    if (eof && rc != Z_STREAM_END) return Fail(ZlibError(def.zs, rc));
    if (!eof && give_up_after > 0 && r.input.size >= give_up_after &&
        r.output_size * 1000 >= r.input.size * 995) {
      r.abandoned = true;
      return r;
    }
  }
  r.input.sha256 = h.HexFinal();
  return r;
}

common::Result<std::string> GzipBytes(std::string_view data) {
  Deflater def;
  if (!def.ok) return Fail("cannot start the gzip compressor");
  std::string out;
  out.resize(deflateBound(&def.zs, static_cast<uLong>(data.size())) + 64);
  def.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  def.zs.avail_in = static_cast<uInt>(data.size());
  def.zs.next_out = reinterpret_cast<Bytef*>(out.data());
  def.zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&def.zs, Z_FINISH);
  if (rc != Z_STREAM_END) return Fail(ZlibError(def.zs, rc));
  out.resize(def.zs.total_out);
  return out;
}

common::Result<Digest> GunzipHashRest(common::File& in) {
  common::GzipReader reader;
  crypto::Sha256 h;
  Digest d;
  std::vector<char> ibuf(kBuf), obuf(kBuf);
  for (;;) {
    auto n = in.Read(ibuf.data(), ibuf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    reader.Feed(std::string_view(ibuf.data(), *n));
    while (!reader.NeedsInput()) {
      auto got = reader.Read(obuf.data(), obuf.size());
      if (!got) return Fail(got.error());
      if (*got == 0) break;
      h.Update(obuf.data(), *got);
      d.size += static_cast<int64_t>(*got);
    }
  }
  if (auto st = reader.End(); !st) return Fail(st.error());
  d.sha256 = h.HexFinal();
  return d;
}

}  // namespace tool
