// Stream helpers of the release commands over common::File: reading a
// small file whole with a limit, streaming SHA-256 of what is left in a
// file, copying with a hash, gzip compression (zlib), and decompression
// with the launcher's own reader (common/gzip.h). Streaming functions use a
// fixed buffer, so no file is ever held in memory whole. All functions are
// safe to call from any thread; each call owns its files and zlib state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/files.h"

namespace tool {

// Reads a whole file of at most `limit` bytes; a longer file gives the error
// "NAME is larger than expected" with `name`.
common::Result<std::string> ReadFileLimited(const std::filesystem::path& path, int64_t limit,
                                            const std::string& name);

struct Digest {
  int64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
};

// Hashes everything that remains to be read from `in`. `progress`, when
// given, grows by every byte read.
common::Result<Digest> HashRest(common::File& in, std::atomic<int64_t>* progress = nullptr);

// Copies what remains of `in` to `out`, hashing what is copied.
common::Result<Digest> CopyHashRest(common::File& in, common::File& out,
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
common::Result<GzipResult> GzipRest(common::File& in, common::File& out,
                                    std::atomic<int64_t>* progress = nullptr,
                                    int64_t give_up_after = 0);

// `data` compressed as one gzip member.
common::Result<std::string> GzipBytes(std::string_view data);

// Decompresses the gzip stream that remains in `in` with the launcher's
// reader, hashing the output. Errors: the reader's texts, or the file's.
common::Result<Digest> GunzipHashRest(common::File& in);

}  // namespace tool
