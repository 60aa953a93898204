// File, hash and gzip helpers of the release commands (POSIX, zlib).
#include "tools/tool_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/files.h"
#include "crypto/crypto.h"

namespace tool {
namespace {

constexpr size_t kBuf = 256 * 1024;

using common::Fail;
using common::PathError;

// Reads up to `len` bytes, retrying EINTR; 0 at the end of the file.
ssize_t ReadSome(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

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

struct Inflater {
  z_stream zs{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&zs, 15 + 16) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&zs);
  }
};

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

common::Status Fd::Close(const std::filesystem::path& path) {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return Fail(PathError("close", path, errno));
  return common::Ok();
}

common::Result<Fd> OpenRead(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return Fd(fd);
}

common::Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return common::Ok();
}

TempGuard::~TempGuard() {
  if (!keep_) ::unlink(path_.c_str());
}

common::Status WriteFileAtomic(const std::filesystem::path& dest, std::string_view data,
                               unsigned mode) {
  std::filesystem::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = common::CreateTemp(dir, ".tmp-", "");
  if (!tmp) return Fail(tmp.error());
  Fd fd(tmp->fd);
  TempGuard guard(tmp->path);
  if (::fchmod(fd.get(), mode) != 0) return Fail(PathError("chmod", tmp->path, errno));
  if (auto st = WriteAll(fd.get(), data, tmp->path); !st) return st;
  // The rename must never expose a name whose data is not on disk yet.
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", tmp->path, errno));
  if (auto st = fd.Close(tmp->path); !st) return st;
  if (::rename(tmp->path.c_str(), dest.c_str()) != 0) {
    return Fail(PathError("rename", dest, errno));
  }
  guard.Keep();
  return common::Ok();
}

common::Result<std::string> ReadFileLimited(const std::filesystem::path& path, int64_t limit,
                                            const std::string& name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(PathError("read", path, EISDIR));
  }
  std::string out;
  std::vector<char> buf(kBuf);
  for (;;) {
    ssize_t n = ReadSome(fd, buf.data(), buf.size());
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > limit) return Fail(name + " is larger than expected");
  }
  return out;
}

common::Result<Digest> HashFd(int fd, const std::filesystem::path& path,
                              std::atomic<int64_t>* progress) {
  crypto::Sha256 h;
  Digest d;
  std::vector<char> buf(kBuf);
  for (;;) {
    ssize_t n = ReadSome(fd, buf.data(), buf.size());
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    d.size += n;
    if (progress) progress->fetch_add(n, std::memory_order_relaxed);
  }
  d.sha256 = h.HexFinal();
  return d;
}

common::Result<Digest> CopyHashFd(int in, int out, const std::filesystem::path& in_path,
                                  const std::filesystem::path& out_path,
                                  std::atomic<int64_t>* progress) {
  crypto::Sha256 h;
  Digest d;
  std::vector<char> buf(kBuf);
  for (;;) {
    ssize_t n = ReadSome(in, buf.data(), buf.size());
    if (n < 0) return Fail(PathError("read", in_path, errno));
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    d.size += n;
    if (progress) progress->fetch_add(n, std::memory_order_relaxed);
    if (auto st = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), out_path);
        !st) {
      return Fail(st.error());
    }
  }
  d.sha256 = h.HexFinal();
  return d;
}

common::Result<GzipResult> GzipFd(int in, int out, const std::filesystem::path& in_path,
                                  const std::filesystem::path& out_path,
                                  std::atomic<int64_t>* progress, int64_t give_up_after) {
  Deflater def;
  if (!def.ok) return Fail("cannot start the gzip compressor");
  crypto::Sha256 h;
  GzipResult r;
  std::vector<char> ibuf(kBuf), obuf(kBuf);
  bool eof = false;
  while (!eof) {
    ssize_t n = ReadSome(in, ibuf.data(), ibuf.size());
    if (n < 0) return Fail(PathError("read", in_path, errno));
    eof = n == 0;
    h.Update(ibuf.data(), static_cast<size_t>(n));
    r.input.size += n;
    if (progress) progress->fetch_add(n, std::memory_order_relaxed);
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
      if (auto st = WriteAll(out, std::string_view(obuf.data(), have), out_path); !st) {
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

common::Result<std::string> GunzipBytes(std::string_view data, size_t limit) {
  Inflater inf;
  if (!inf.ok) return Fail("cannot start the gzip decompressor");
  std::string out;
  std::vector<char> obuf(kBuf);
  inf.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  inf.zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    inf.zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
    inf.zs.avail_out = static_cast<uInt>(obuf.size());
    int rc = inflate(&inf.zs, Z_NO_FLUSH);
    size_t have = obuf.size() - inf.zs.avail_out;
    if (out.size() + have >= limit) {
      out.append(obuf.data(), limit - out.size());
      return out;
    }
    out.append(obuf.data(), have);
    if (rc == Z_STREAM_END) {
      if (inf.zs.avail_in == 0) return out;
      // Another member follows.
      if (inflateReset(&inf.zs) != Z_OK) return Fail(ZlibError(inf.zs, rc));
      continue;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && inf.zs.avail_in == 0 && have == 0)) {
      return Fail("unexpected end of stream");
    }
    if (rc != Z_OK) return Fail(ZlibError(inf.zs, rc));
  }
}

common::Result<Digest> GunzipHashFd(int fd, const std::filesystem::path& path) {
  Inflater inf;
  if (!inf.ok) return Fail("cannot start the gzip decompressor");
  crypto::Sha256 h;
  Digest d;
  std::vector<char> ibuf(kBuf), obuf(kBuf);
  bool ended = false;     // a member ended; another may follow
  bool out_full = false;  // the last call filled the output: more may be pending
  for (;;) {
    if (inf.zs.avail_in == 0 && !out_full) {
      ssize_t n = ReadSome(fd, ibuf.data(), ibuf.size());
      if (n < 0) return Fail(PathError("read", path, errno));
      if (n == 0) {
        if (ended) break;
        return Fail("unexpected end of stream");
      }
      inf.zs.next_in = reinterpret_cast<Bytef*>(ibuf.data());
      inf.zs.avail_in = static_cast<uInt>(n);
    }
    if (ended) {
      if (inflateReset(&inf.zs) != Z_OK) return Fail("cannot restart the gzip decompressor");
      ended = false;
    }
    inf.zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
    inf.zs.avail_out = static_cast<uInt>(obuf.size());
    int rc = inflate(&inf.zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Fail(ZlibError(inf.zs, rc));
    size_t have = obuf.size() - inf.zs.avail_out;
    h.Update(obuf.data(), have);
    d.size += static_cast<int64_t>(have);
    out_full = inf.zs.avail_out == 0;
    if (rc == Z_STREAM_END) {
      ended = true;
      out_full = false;
    }
  }
  d.sha256 = h.HexFinal();
  return d;
}

}  // namespace tool
