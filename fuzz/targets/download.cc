// The download step's body handler (the sink of update::Source::download,
// reached through DownloadTo with an HTTP client that serves the input).
// The first byte picks the form: bit 0 a gzip object, bit 1 an entry one
// byte shorter than the content, the rest how the body is cut into chunks.
// The entry's size and SHA-256 are those of the content as the
// publisher's tool reads the object (common::Gunzip for gzip). Then:
//   - a download that succeeds leaves exactly the entry's bytes at the
//     destination; one that fails leaves nothing in the folder;
//   - an object the tool reads in full downloads, unless the entry is
//     shorter, which must fail;
//   - the verdict does not depend on where the body is cut.
#include <algorithm>

#include "common/files.h"
#include "common/gzip.h"
#include "crypto/crypto.h"
#include "net/http.h"
#include "support.h"
#include "update/apply.h"
#include "update/source.h"

namespace {

constexpr size_t kLimit = 1 << 20;

class Serve final : public net::Client {
 public:
  Serve(std::string_view body, unsigned cut) : body_(body), cut_(cut) {}
  common::Status Get(std::stop_token, const std::string&, const net::HeadHandler& head,
                     const net::BodyHandler& chunk) override {
    net::ResponseHead h{200, "200 OK", static_cast<int64_t>(body_.size())};
    if (auto st = head(h); !st) return st;
    std::string_view rest = body_;
    unsigned x = cut_ * 2654435761u + 1;
    while (!rest.empty()) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      size_t n = cut_ == 0 ? rest.size() : 1 + x % 97;
      n = std::min(n, rest.size());
      if (auto st = chunk(rest.substr(0, n)); !st) return st;
      rest.remove_prefix(n);
    }
    return common::Ok();
  }

 private:
  std::string_view body_;
  unsigned cut_;
};

size_t Entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator();
       ++it) {
    ++n;
  }
  return n;
}

bool Download(std::string_view body, unsigned cut, bool gzip, const std::string& sha, int64_t size,
              const std::string& content) {
  static const std::filesystem::path dir = [] {
    auto d = fuzz::ScratchDir() / "download";
    std::filesystem::create_directories(d);
    return d;
  }();
  const std::filesystem::path dest = dir / "object.bin";
  update::Source src;
  src.BaseURL = "http://files.invalid/";
  src.Client = std::make_shared<Serve>(body, cut);
  auto st = update::DownloadTo({}, src, sha, size, gzip, dest);
  if (st) {
    auto got = common::ReadFile(dest);
    fuzz::Check(got.has_value() && static_cast<int64_t>(got->size()) == size &&
                    crypto::Sha256Hex(*got) == sha,
                "a download that succeeded left other bytes", content, got ? *got : "");
    fuzz::Check(Entries(dir) == 1, "a download left more than its file");
    std::filesystem::remove(dest);
  } else {
    fuzz::Check(Entries(dir) == 0, "a failed download left a file behind", body,
                st.error().text());
  }
  return st.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned form = data[0];
  const bool gzip = form & 1;
  const bool shorter = form & 2;
  const std::string_view body = fuzz::Text(data + 1, size - 1);

  std::string content(body);
  bool readable = true;
  if (gzip) {
    auto r = common::Gunzip(body, static_cast<int64_t>(kLimit));
    readable = r && r->size() < kLimit;
    if (r) content = std::move(*r);
  }
  const std::string sha = crypto::Sha256Hex(content);
  int64_t want = static_cast<int64_t>(content.size());
  if (shorter && want > 0) --want;

  const bool whole = Download(body, 0, gzip, sha, want, content);
  const bool cut = Download(body, form >> 2, gzip, sha, want, content);
  fuzz::Check(whole == cut, "the verdict depends on where the body is cut", body);
  if (readable) {
    fuzz::Check(whole == (want == static_cast<int64_t>(content.size())),
                want == static_cast<int64_t>(content.size())
                    ? "an object the tool reads does not download"
                    : "an object longer than its entry downloads",
                body);
  }
  return 0;
}
