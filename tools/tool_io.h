// File and stream helpers of the release commands: whole-buffer writes on a
// descriptor, atomic replacement of a file (temporary ".tmp-*" file, flush
// to disk, rename), streaming SHA-256 of a file, and gzip in both directions
// with zlib. Streaming functions use a fixed buffer, so no file is ever held
// in memory whole. All functions are safe to call from any thread; each call
// owns its descriptors and zlib state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tool {

// RAII for a POSIX file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();
  // Closes and reports the close's failure.
  common::Status Close(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

// Opens a file for reading, refusing to follow a final symbolic link.
common::Result<Fd> OpenRead(const std::filesystem::path& path);

// Writes every byte, retrying short writes.
common::Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path);

// Removes a temporary file on destruction unless Keep() was called.
class TempGuard {
 public:
  explicit TempGuard(std::filesystem::path p) : path_(std::move(p)) {}
  ~TempGuard();
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// Writes `data` to `dest` through a new ".tmp-*" file in the same folder
// that is flushed to disk and renamed onto `dest`; `dest` is either left as
// it was or holds all of `data`. `mode` is the new file's permission bits.
common::Status WriteFileAtomic(const std::filesystem::path& dest, std::string_view data,
                               unsigned mode = 0644);

// Reads a whole file of at most `limit` bytes; a longer file gives the error
// "NAME is larger than expected" with `name`.
common::Result<std::string> ReadFileLimited(const std::filesystem::path& path, int64_t limit,
                                            const std::string& name);

struct Digest {
  int64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
};

// Hashes everything that remains to be read from `fd`. `progress`, when
// given, grows by every byte read.
common::Result<Digest> HashFd(int fd, const std::filesystem::path& path,
                              std::atomic<int64_t>* progress = nullptr);

// Copies `in` to `out` whole, hashing what is copied.
common::Result<Digest> CopyHashFd(int in, int out, const std::filesystem::path& in_path,
                                  const std::filesystem::path& out_path,
                                  std::atomic<int64_t>* progress = nullptr);

struct GzipResult {
  Digest input;             // of the uncompressed bytes read
  int64_t output_size = 0;  // bytes of the gzip stream written
  bool abandoned = false;   // stopped early: the data does not compress
};
// Compresses everything left in `in` into `out` as one gzip member (RFC
// 1952; no name, time 0, so the same input always gives the same object).
// When `give_up_after` is above 0 and that many bytes have been read while
// the output has stayed above 99.5% of the input, compression stops and the
// result is marked abandoned (its digest and sizes are then partial).
common::Result<GzipResult> GzipFd(int in, int out, const std::filesystem::path& in_path,
                                  const std::filesystem::path& out_path,
                                  std::atomic<int64_t>* progress = nullptr,
                                  int64_t give_up_after = 0);

// `data` compressed as one gzip member.
common::Result<std::string> GzipBytes(std::string_view data);

// Decompresses gzip data (members one after another are read as one
// stream, as gzip(1) does). The output is cut at `limit` bytes without an
// error. Errors carry zlib's text ("invalid header", "incorrect data check",
// "unexpected end of stream").
common::Result<std::string> GunzipBytes(std::string_view data, size_t limit);

// Decompresses the gzip stream read from `fd`, hashing the output.
common::Result<Digest> GunzipHashFd(int fd, const std::filesystem::path& path);

}  // namespace tool
