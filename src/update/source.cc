// The update source: the file server as one update run sees it. get() is the
// single bounded request every small document goes through; Fetch() obtains
// the verified release list, reusing the copy in the data folder while the
// published signature is unchanged, and keeps the copies up to date with the
// shared atomic write.
//
// Threads: a Source is built and used by the update run's task; its HTTP
// client is shared with the download workers (it is safe for concurrent
// use). Nothing here keeps state between calls. The body handlers passed to
// the client run on whatever thread the client calls them from, one request
// at a time, and touch only locals of the request that owns them.
#include "update/source.h"

#include <algorithm>
#include <system_error>

#include "common/context.h"
#include "common/files.h"
#include "common/gzip.h"
#include "common/limits.h"
#include "common/strings.h"
#include "update/freshness.h"
#include "update/internal.h"
#include "update/paths.h"

namespace update {

using common::Error;
using common::Fail;
using common::Ok;

namespace {

Error Damaged(Error cause) { return Error::Wrap("the release list is damaged", std::move(cause)); }

}  // namespace

Source NewSource(std::string files, std::string public_key) {
  Source s;
  if (files.empty() || files.back() != '/') files += '/';
  s.BaseURL = std::move(files);
  s.PublicKey = std::move(public_key);
  net::ClientOptions options;
  options.stall_timeout = internal::timing().transfer_stall;
  s.Client = std::shared_ptr<net::Client>(net::NewClient(options));
  return s;
}

namespace internal {

Result<std::string> get(const Source& src, std::stop_token stop, std::string_view name,
                        int64_t limit) {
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
  Status got = src.Client->Get(stop, src.BaseURL + what, head, chunk);
  if (!got) return Fail(got.error());
  return body;
}

}  // namespace internal

Result<manifest::Manifest> Source::Fetch(std::stop_token stop,
                                         const std::filesystem::path& dir) const {
  // A publish writes the list and then the signature, and a cache may hand
  // out one of them fresh and the other stale: a pair that does not match
  // may be two halves of two publishes. Both are fetched once more after a
  // short pause before the mismatch counts.
  auto m = FetchOnce(stop, dir);
  if (m || !m.error().Is(manifest::kSignatureMismatch)) return m;
  if (!common::SleepFor(stop, internal::timing().refetch_pause)) return Fail(Error::Cancelled());
  return FetchOnce(stop, dir);
}

Result<manifest::Manifest> Source::FetchOnce(std::stop_token stop,
                                             const std::filesystem::path& dir) const {
  auto sig = internal::get(*this, stop, "manifest.sig", common::kSignatureFileBytes);
  if (!sig) return Fail(sig.error());

  const std::filesystem::path data = DataDir(dir);
  const int64_t remembered = RememberedSerial(dir, PublicKey);
  // A list that verifies is still refused when it is older than one already
  // accepted here, or past its expiry; nothing in the data folder changes.
  auto accept = [&](manifest::Manifest m) -> Result<manifest::Manifest> {
    if (auto fresh = JudgeFreshness(m, remembered, UnixNow()); !fresh) return Fail(fresh.error());
    if (!read_only) (void)RememberSerial(dir, m.Serial, remembered);
    return m;
  };
  if (auto old = common::ReadFile(data / "manifest.sig");
      old && common::TrimSpace(*old) == common::TrimSpace(*sig)) {
    if (auto json = common::ReadFile(data / "manifest.json")) {
      // The copy's bytes are not needed once decoded.
      auto m = manifest::ParseOwned(std::move(*json), *sig, PublicKey);
      if (m) return accept(std::move(*m));
    }
  }

  std::string json;
  {
    auto gz = internal::get(*this, stop, "manifest.json.gz", common::kReleaseListGzipBytes);
    if (!gz) return Fail(gz.error());
    auto plain = common::Gunzip(*gz, common::kReleaseListJsonBytes);
    if (!plain) return Fail(Damaged(plain.error()));
    json = std::move(*plain);
  }  // the compressed body is released before the document is decoded

  auto m = manifest::Parse(json, *sig, PublicKey);
  if (!m) return Fail(m.error());
  auto accepted = accept(std::move(*m));
  if (!accepted || read_only) return accepted;

  // The copies are a cache: a disk that cannot take them costs one download
  // at the next run, nothing more.
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (!ec) {
    (void)common::WriteFileAtomic(data / "manifest.json", json, common::Sync::kNone);
    (void)common::WriteFileAtomic(data / "manifest.sig", *sig, common::Sync::kNone);
  }
  return accepted;
}

}  // namespace update
