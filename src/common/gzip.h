// The one gzip reader (RFC 1952, on zlib) of the launcher, the update
// engine and the publisher's tool, so that all three accept the same
// streams and word a damaged one the same way. Members that follow one
// another are read as one stream, as gzip readers commonly do; each
// member's CRC-32 and length are checked.
//
// Error texts (the cause that callers wrap, e.g. "the release list is
// damaged: %w"):
//   "EOF"                   no data at all
//   "unexpected EOF"        the data ends inside the first member's header
//                           or inside any member
//   "gzip: invalid header"  a member that does not start as gzip, or bytes
//                           after the last member that are not a whole one
//   "gzip: invalid checksum" a member's CRC-32 or length does not match
//   "flate: " + zlib's text the compressed data is corrupt
//
// Threads: a GzipReader belongs to one thread at a time; Gunzip may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// A streaming reader: Feed it the compressed data in pieces as they
// arrive, Read the inflated bytes out into buffers of the caller's, and
// call End after the last piece.
//
//   reader.Feed(piece);
//   while (!reader.NeedsInput()) { auto n = reader.Read(buf, cap); ... }
class GzipReader {
 public:
  GzipReader();
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Hands over the next piece of compressed data. The bytes must stay valid
  // until NeedsInput() is true again; the reader does not copy them.
  void Feed(std::string_view data);
  // True when the reader has used every byte fed so far and holds no
  // inflated output back.
  bool NeedsInput() const;
  // Inflates into `out` (up to `cap` bytes, cap > 0) and returns the number
  // of bytes written: fewer than `cap` only when the input fed so far is
  // used up. An error ends the reader; later calls return it again.
  Result<size_t> Read(char* out, size_t cap);
  // After the last piece: nothing when the data ended exactly after a whole
  // member, else "EOF", "unexpected EOF" or "gzip: invalid header".
  Status End();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A whole gzip object decoded in one call, where the build has a decoder for
// whole buffers (libdeflate, about 1.6 times as fast as zlib's streaming
// inflate): the answer is kDone only for data that is exactly one member,
// decoded with its CRC-32 and length checked, whose content fits in `cap`
// bytes at `out`. Anything else (no such decoder in this build, damaged
// data, several members, bytes after the member, content larger than `cap`)
// is kUnsure, and the caller reads the same bytes with GzipReader, which
// says what is wrong in its own words. So both ways accept the same objects
// and fail the same way.
enum class WholeGzip { kDone, kUnsure };
struct WholeGzipResult {
  WholeGzip outcome = WholeGzip::kUnsure;
  size_t size = 0;  // bytes written at `out` (kDone only)
};
bool HaveWholeGunzip();
WholeGzipResult GunzipWhole(std::string_view data, char* out, size_t cap);

// Inflates the whole of `data` into the returned buffer. At most `limit`
// bytes are produced: a longer document is cut there without an error (and
// the rest of `data` is not looked at), so that a signature check refuses
// it rather than a size error.
Result<std::string> Gunzip(std::string_view data, int64_t limit);

}  // namespace common
