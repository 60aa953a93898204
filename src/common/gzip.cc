// The gzip reader on zlib; see gzip.h.
//
// The ten bytes of each member's fixed header are gathered here before
// zlib sees them, so that data which is not gzip at all, or ends before a
// header is whole, reads as a header error or an early end rather than as
// corrupt data, however the data is cut into pieces.
#include "common/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace common {
namespace {

// zlib counts in 32-bit units; larger buffers are fed in slices.
constexpr size_t kSlice = size_t{1} << 30;
constexpr size_t kHeader = 10;

Error Classify(int rc, const char* msg) {
  if (rc == Z_MEM_ERROR) return Error("gzip: out of memory");
  const std::string why = msg != nullptr ? msg : "corrupt data";
  if (why.find("header") != std::string::npos ||
      why.find("unknown compression") != std::string::npos) {
    return Error("gzip: invalid header");
  }
  if (why == "incorrect data check" || why == "incorrect length check") {
    return Error("gzip: invalid checksum");
  }
  return Error("flate: " + why);
}

}  // namespace

struct GzipReader::State {
  z_stream z{};
  bool ready = false;
  std::string_view in;               // fed bytes that are still to be used
  unsigned char hold[kHeader] = {};  // the header of the member about to start
  size_t held = 0;                   // header bytes gathered
  size_t hold_given = kHeader;       // header bytes handed to zlib (all: none waiting)
  bool at_start = true;              // between members, gathering the next header
  bool first = true;                 // no member has started yet
  bool fed = false;                  // any data at all has arrived
  bool pending = false;              // the last call filled the output: zlib may hold more
  std::optional<Error> failed;

  Result<size_t> Fail(Error e) {
    failed = std::move(e);
    return common::Fail(*failed);
  }
};

GzipReader::GzipReader() : s_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: a gzip wrapper only, its CRC-32 and length checked.
  s_->ready = inflateInit2(&s_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipReader::~GzipReader() {
  if (s_->ready) inflateEnd(&s_->z);
}

void GzipReader::Feed(std::string_view data) {
  if (data.empty()) return;
  s_->fed = true;
  s_->in = data;
}

bool GzipReader::NeedsInput() const {
  const State& s = *s_;
  return s.failed || (s.in.empty() && s.hold_given == kHeader && !s.pending);
}

Result<size_t> GzipReader::Read(char* out, size_t cap) {
  State& s = *s_;
  if (s.failed) return common::Fail(*s.failed);
  if (!s.ready) return s.Fail(Error("gzip: cannot start the decompressor"));
  size_t produced = 0;
  while (produced < cap) {
    if (s.at_start) {
      const size_t take = std::min(kHeader - s.held, s.in.size());
      // Nothing fed leaves s.in without data(), which memcpy must not get.
      if (take > 0) std::memcpy(s.hold + s.held, s.in.data(), take);
      s.held += take;
      s.in.remove_prefix(take);
      if (s.held < kHeader) break;  // the header is not whole yet
      if (s.hold[0] != 0x1f || s.hold[1] != 0x8b || s.hold[2] != Z_DEFLATED) {
        return s.Fail(Error("gzip: invalid header"));
      }
      if (!s.first && inflateReset(&s.z) != Z_OK) {
        return s.Fail(Error("gzip: cannot restart the decompressor"));
      }
      s.at_start = false;
      s.first = false;
      s.hold_given = 0;
    }
    // The gathered header first, then the caller's bytes.
    const bool from_hold = s.hold_given < kHeader;
    const unsigned char* src =
        from_hold ? s.hold + s.hold_given : reinterpret_cast<const unsigned char*>(s.in.data());
    const size_t src_len = from_hold ? kHeader - s.hold_given : s.in.size();
    if (src_len == 0 && !s.pending) break;
    const uInt in_slice = static_cast<uInt>(std::min(src_len, kSlice));
    const uInt out_slice = static_cast<uInt>(std::min(cap - produced, kSlice));
    s.z.next_in = const_cast<Bytef*>(src);
    s.z.avail_in = in_slice;
    s.z.next_out = reinterpret_cast<Bytef*>(out + produced);
    s.z.avail_out = out_slice;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const size_t used = in_slice - s.z.avail_in;
    if (from_hold) {
      s.hold_given += used;
    } else {
      s.in.remove_prefix(used);
    }
    produced += out_slice - s.z.avail_out;
    s.pending = s.z.avail_out == 0;
    if (rc == Z_STREAM_END) {
      // Another member may follow; its header is gathered first.
      s.at_start = true;
      s.held = 0;
      s.hold_given = kHeader;
      s.pending = false;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {  // no progress: zlib needs more input
      s.pending = false;
      break;
    }
    return s.Fail(Classify(rc, s.z.msg));
  }
  return produced;
}

Status GzipReader::End() {
  const State& s = *s_;
  if (s.failed) return common::Fail(*s.failed);
  if (!s.fed) return common::Fail(Error("EOF"));
  if (!s.at_start || s.first) return common::Fail(Error("unexpected EOF"));
  if (s.held > 0) return common::Fail(Error("gzip: invalid header"));
  return Ok();
}

Result<std::string> Gunzip(std::string_view data, int64_t limit) {
  // The last member's length field is a hint for the first allocation only;
  // it is untrusted, so it is bounded by what deflate can expand to and by
  // `limit`.
  uint64_t hint = 0;
  if (data.size() >= 4) {
    const auto* t = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    hint = uint64_t{t[0]} | uint64_t{t[1]} << 8 | uint64_t{t[2]} << 16 | uint64_t{t[3]} << 24;
    hint = std::min<uint64_t>(hint, static_cast<uint64_t>(data.size()) * 1032 + 64);
  }
  const size_t max = static_cast<size_t>(std::max<int64_t>(limit, 0));
  std::string out;
  out.resize(std::min(std::max<size_t>(static_cast<size_t>(hint), 4096), max));

  GzipReader reader;
  reader.Feed(data);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have >= max) return out;  // cut at the limit
      out.resize(std::min(out.size() * 2, max));
    }
    auto n = reader.Read(out.data() + have, out.size() - have);
    if (!n) return Fail(n.error());
    have += *n;
    if (reader.NeedsInput()) break;
  }
  if (auto st = reader.End(); !st) return Fail(st.error());
  out.resize(have);
  return out;
}

}  // namespace common
