// The update source: the file server as one update run sees it. get() is the
// single bounded request every small document goes through; Fetch() obtains
// the verified release list, reusing the copy in the data folder while the
// published signature is unchanged; writeAtomic() is the all-or-nothing file
// write that the copies and the state file share.
//
// Threads: a Source is built and used by the update run's task; its HTTP
// client is shared with the download workers (it is safe for concurrent
// use). Nothing here keeps state between calls. The body handlers passed to
// the client run on whatever thread the client calls them from, one request
// at a time, and touch only locals of the request that owns them.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <type_traits>

#include "common/files.h"
#include "common/strings.h"
#include "update/update.h"

namespace update {

using common::Error;
using common::Fail;
using common::Ok;

namespace {

constexpr int64_t kSignatureLimit = 1024;
constexpr int64_t kReleaseListGzLimit = 268435456;  // 256 MiB on the wire
constexpr int64_t kReleaseListLimit = 1073741824;   // 1 GiB of JSON

Error Damaged(Error cause) { return Error::Wrap("the release list is damaged", std::move(cause)); }

}  // namespace

// Inflates one gzip stream (and any members that follow it, as gzip readers
// commonly accept) straight into the returned buffer, checking each member's
// CRC-32 and length. At most `limit` bytes are produced: a longer document is
// cut there without an error, so that the signature check refuses it.
Result<std::string> Gunzip(std::string_view in, int64_t limit) {
  // The fixed part of the header is checked here so that a body that is not
  // gzip at all reads as a header error rather than as corrupt data.
  if (in.empty()) return Fail(Damaged(Error("EOF")));
  if (in.size() < 10) return Fail(Damaged(Error("unexpected EOF")));
  if (static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b ||
      static_cast<unsigned char>(in[2]) != 8) {
    return Fail(Damaged(Error("gzip: invalid header")));
  }

  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    return Fail(Damaged(Error("gzip: cannot start decompression")));
  }
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } ender{&z};

  // The trailer's length field is a hint for the first allocation only; it is
  // untrusted, so it is bounded by what deflate can expand to and by `limit`.
  uint64_t hint = 0;
  {
    const auto* t = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
    hint = uint64_t{t[0]} | uint64_t{t[1]} << 8 | uint64_t{t[2]} << 16 | uint64_t{t[3]} << 24;
    hint = std::min<uint64_t>(hint, static_cast<uint64_t>(in.size()) * 1032 + 64);
    hint = std::min<uint64_t>(hint, static_cast<uint64_t>(limit));
  }
  std::string out;
  size_t have = 0;
  out.resize(std::max<size_t>(static_cast<size_t>(hint), 4096));
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));

  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t in_left = in.size();
  for (;;) {
    if (have == out.size()) {
      if (have >= static_cast<size_t>(limit)) break;  // cut at the limit
      size_t grow = std::min<size_t>(out.size() * 2, static_cast<size_t>(limit));
      out.resize(grow);
    }
    // zlib counts in 32-bit units; feed it in slices.
    const uInt in_slice = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
    const uInt out_slice = static_cast<uInt>(std::min<size_t>(out.size() - have, 1u << 30));
    z.avail_in = in_slice;
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = out_slice;
    int rc = inflate(&z, Z_NO_FLUSH);
    in_left -= in_slice - z.avail_in;
    have += out_slice - z.avail_out;
    if (rc == Z_STREAM_END) {
      if (in_left == 0) break;
      // Another member follows: it must be a complete gzip stream as well.
      if (in_left < 10 || static_cast<unsigned char>(z.next_in[0]) != 0x1f ||
          static_cast<unsigned char>(z.next_in[1]) != 0x8b) {
        return Fail(Damaged(Error("gzip: invalid header")));
      }
      if (inflateReset(&z) != Z_OK) return Fail(Damaged(Error("gzip: cannot restart")));
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (z.avail_out == 0) continue;  // output full: grow and go on
      return Fail(Damaged(Error("unexpected EOF")));
    }
    std::string why = z.msg != nullptr ? z.msg : "corrupt data";
    if (why.find("header") != std::string::npos ||
        why.find("unknown compression") != std::string::npos) {
      return Fail(Damaged(Error("gzip: invalid header")));
    }
    if (why == "incorrect data check" || why == "incorrect length check") {
      return Fail(Damaged(Error("gzip: invalid checksum")));
    }
    return Fail(Damaged(Error("flate: " + why)));
  }
  out.resize(have);
  return out;
}

std::filesystem::path DataDir(const std::filesystem::path& dir) { return dir / ".quillfen"; }

namespace {

// UTF-8 text as the native path string: unchanged where paths are narrow,
// converted where they are wide.
template <class S>
S NativeFromUtf8(std::string_view u) {
  if constexpr (std::is_same_v<S, std::string>) {
    return S(u);
  } else {
    return std::filesystem::path(
               std::u8string_view(reinterpret_cast<const char8_t*>(u.data()), u.size()))
        .native();
  }
}

}  // namespace

std::filesystem::path JoinRelease(const std::filesystem::path& dir, std::string_view rel) {
  // Release paths are vetted by SafePath before they get here; leading
  // separators are dropped anyway so that a path can never replace `dir`.
  while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.remove_prefix(1);
  using String = std::filesystem::path::string_type;
  constexpr auto kSep = std::filesystem::path::preferred_separator;
  // One string and one parse: this runs for every file of every check.
  String s;
  s.reserve(dir.native().size() + 1 + rel.size());
  s = dir.native();
  if (!s.empty() && s.back() != kSep && s.back() != '/') s += kSep;
  const size_t start = s.size();
  s += NativeFromUtf8<String>(rel);
  if constexpr (kSep != '/') {
    for (size_t i = start; i < s.size(); ++i) {
      if (s[i] == '/') s[i] = kSep;
    }
  }
  return std::filesystem::path(std::move(s));
}

Source NewSource(std::string files, std::string public_key) {
  Source s;
  if (files.empty() || files.back() != '/') files += '/';
  s.BaseURL = std::move(files);
  s.PublicKey = std::move(public_key);
  s.Client = std::shared_ptr<net::Client>(net::NewClient(net::ClientOptions{}));
  return s;
}

Result<std::string> Source::get(std::stop_token stop, std::string_view name, int64_t limit) const {
  const std::string what(name);
  std::string body;
  auto head = [&](const net::ResponseHead& h) -> Status {
    if (h.status != 200) return Fail(what + ": the server answered " + h.status_text);
    if (h.content_length > 0) {
      body.reserve(static_cast<size_t>(std::min<int64_t>(h.content_length, limit + 1)));
    }
    return Ok();
  };
  // Reads at most limit + 1 bytes: one byte past the limit is enough to know
  // the body is too large, and the transfer is stopped there.
  auto chunk = [&](std::string_view c) -> Status {
    const int64_t room = limit + 1 - static_cast<int64_t>(body.size());
    if (static_cast<int64_t>(c.size()) >= room) {
      return Fail(what + " is larger than expected");
    }
    body.append(c);
    return Ok();
  };
  Status got = Client->Get(stop, BaseURL + what, head, chunk);
  if (!got) return Fail(got.error());
  return body;
}

Result<manifest::Manifest> Source::Fetch(std::stop_token stop,
                                         const std::filesystem::path& dir) const {
  auto sig = get(stop, "manifest.sig", kSignatureLimit);
  if (!sig) return Fail(sig.error());

  const std::filesystem::path data = DataDir(dir);
  if (auto old = common::ReadFile(data / "manifest.sig");
      old && common::TrimSpace(*old) == common::TrimSpace(*sig)) {
    if (auto json = common::ReadFile(data / "manifest.json")) {
      auto m = manifest::Parse(*json, *sig, PublicKey);
      if (m) return m;
    }
  }

  std::string json;
  {
    auto gz = get(stop, "manifest.json.gz", kReleaseListGzLimit);
    if (!gz) return Fail(gz.error());
    auto plain = Gunzip(*gz, kReleaseListLimit);
    if (!plain) return Fail(plain.error());
    json = std::move(*plain);
  }  // the compressed body is released before the document is decoded

  auto m = manifest::Parse(json, *sig, PublicKey);
  if (!m) return Fail(m.error());

  // The copies are a cache: a disk that cannot take them costs one download
  // at the next run, nothing more.
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (!ec) {
    (void)writeAtomic(data / "manifest.json", json);
    (void)writeAtomic(data / "manifest.sig", *sig);
  }
  return m;
}

Status writeAtomic(const std::filesystem::path& dest, std::string_view data) {
  std::filesystem::path folder = dest.parent_path();
  if (folder.empty()) folder = ".";
  auto tmp = common::CreateTemp(folder, ".tmp-", "");
  if (!tmp) return Fail(tmp.error());

  auto abandon = [&](Error e) -> Status {
    ::unlink(tmp->path.c_str());
    return Fail(std::move(e));
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(tmp->fd, p, std::min<size_t>(left, size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(tmp->fd);
      return abandon(common::PathError("write", tmp->path, err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(tmp->fd) != 0) return abandon(common::PathError("close", tmp->path, errno));
  std::error_code ec;
  std::filesystem::rename(tmp->path, dest, ec);
  if (ec) {
    return abandon(common::RenameError(tmp->path, dest, ec.value()));
  }
  return Ok();
}

}  // namespace update
