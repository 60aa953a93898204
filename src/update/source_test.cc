// Tests of the update source against the fault-injecting HTTP server on
// 127.0.0.1: the bounded get, the release list fetch with its copy in the
// data folder, and gzip damage as the fetch reports it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/files.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "manifest/manifest.h"
#include "testsupport/fault_server.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"
#include "update/internal.h"
#include "update/paths.h"
#include "update/source.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using testsupport::Fault;
using testsupport::FaultServer;
using testsupport::Gzip;
using testsupport::ReadFileForTest;
using testsupport::TempDir;

struct Release {
  std::string json;
  std::string sig;  // hex, as published (may carry white space)
};

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = crypto::Ed25519Generate();
    ASSERT_TRUE(keys.has_value());
    keys_ = *keys;
    src_ = NewSource(server_.URL("/rel"), keys_.public_key);
  }

  Release Make(const std::string& version, int files = 2) {
    manifest::Manifest m;
    m.Format = 1;
    m.Version = version;
    m.Created = "2026-12-01T00:00:00Z";
    m.Game = "Tarnwick";
    for (int i = 0; i < files; ++i) {
      manifest::File f;
      f.Path = "data/file" + std::to_string(i) + ".bin";
      f.Size = i;
      f.SHA256 = crypto::Sha256Hex(std::string(static_cast<size_t>(i), 'x'));
      m.Files.push_back(f);
    }
    Release r;
    r.json = manifest::Encode(m);
    r.sig = Sign(r.json);
    return r;
  }
  std::string Sign(std::string_view json) {
    auto sig = crypto::Ed25519Sign(keys_.seed, json);
    EXPECT_TRUE(sig.has_value());
    return common::HexEncode(*sig);
  }
  void Publish(const Release& r) {
    server_.Put("/rel/manifest.sig", r.sig);
    server_.Put("/rel/manifest.json.gz", Gzip(r.json));
  }
  int GzRequests() const { return server_.RequestCount("/rel/manifest.json.gz"); }
  fs::path Data() const { return DataDir(dir_.path()); }

  FaultServer server_;
  TempDir dir_;
  crypto::Ed25519KeyPair keys_;
  Source src_;
};

TEST(NewSourceTest, BaseURLEndsInOneSlash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://127.0.0.1:8080/tarnwick", "http://127.0.0.1:8080/tarnwick/"},
      {"http://127.0.0.1:8080/tarnwick/", "http://127.0.0.1:8080/tarnwick/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Source s = NewSource(c.in, "key");
    EXPECT_EQ(s.BaseURL, c.want);
    EXPECT_EQ(s.PublicKey, "key");
    EXPECT_NE(s.Client, nullptr);
  }
}

TEST(JoinReleaseTest, JoinsUnderTheFolder) {
  struct Case {
    std::string dir, rel, want;
  } cases[] = {
      {"/games/Tarnwick", "System/StrTable.txt", "/games/Tarnwick/System/StrTable.txt"},
      {"/games/Tarnwick/", "BrellinClient.exe", "/games/Tarnwick/BrellinClient.exe"},
      {"relative", "a/b", "relative/a/b"},
      {"", "a/b", "a/b"},
      // A leading slash can never make the result leave the folder.
      {"/games/Tarnwick", "/etc/passwd", "/games/Tarnwick/etc/passwd"},
      {"/games/Tarnwick", "//x", "/games/Tarnwick/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " + " + c.rel);
    // Compared as paths: the release path's separators become the
    // platform's own ('\\' on Windows).
    EXPECT_EQ(JoinRelease(c.dir, c.rel), fs::path(c.want)) << JoinRelease(c.dir, c.rel).string();
  }
  EXPECT_EQ(DataDir("/games/Tarnwick"), fs::path("/games/Tarnwick/.quillfen"));
}

TEST_F(SourceTest, GetBoundsTheBodyAndReportsTheStatus) {
  server_.Put("/rel/exact", std::string(1024, 'a'));
  server_.Put("/rel/over", std::string(1025, 'a'));
  server_.Put("/rel/big", std::string(4 << 20, 'b'));
  server_.Put("/rel/empty", "");
  Fault slow_down = Fault::Status(503);
  slow_down.reason = "Slow Down";
  server_.AddFault("/rel/busy", slow_down);
  server_.Put("/rel/busy", "x");

  struct Case {
    std::string name;
    int64_t limit;
    std::string want_body;  // when want_err is empty
    std::string want_err;
  } cases[] = {
      {"exact", 1024, std::string(1024, 'a'), ""},
      {"over", 1024, "", "over is larger than expected"},
      {"big", 1024, "", "big is larger than expected"},
      {"empty", 1024, "", ""},
      {"missing", 1024, "", "missing: the server answered 404 Not Found"},
      {"busy", 1024, "", "busy: the server answered 503 Slow Down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::get(src_, std::stop_token{}, c.name, c.limit);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want_body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want_err);
    }
  }
}

TEST_F(SourceTest, GetReturnsTheClientsCancellation) {
  server_.Put("/rel/x", "hello");
  std::stop_source stop;
  stop.request_stop();
  auto got = internal::get(src_, stop.get_token(), "x", 1024);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_cancelled()) << got.error().text();
}

TEST_F(SourceTest, FetchDownloadsVerifiesAndWritesTheCopies) {
  Release r = Make("1.0");
  r.sig += "\r\n";  // kept exactly as received in the copy
  Publish(r);

  auto m = src_.Fetch(std::stop_token{}, dir_.path());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->Version, "1.0");
  EXPECT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(ReadFileForTest(Data() / "manifest.json"), r.json);
  EXPECT_EQ(ReadFileForTest(Data() / "manifest.sig"), r.sig);
  // Nothing else was asked of the server, and no temporary file is left.
  for (const auto& req : server_.Requests()) {
    EXPECT_TRUE(req.path == "/rel/manifest.sig" || req.path == "/rel/manifest.json.gz") << req.path;
    EXPECT_EQ(req.method, "GET");
  }
  for (const auto& entry : fs::directory_iterator(Data())) {
    EXPECT_FALSE(common::StartsWith(entry.path().filename().string(), ".tmp-")) << entry.path();
  }
}

TEST_F(SourceTest, SignatureOfExactly1024BytesIsReadAnd1025Refused) {
  Release r = Make("1.0");
  Publish(r);
  // Padding is white space that Parse trims away: the content is valid, only
  // the size decides.
  std::string sig1024 = r.sig + std::string(1024 - r.sig.size(), ' ');
  server_.Put("/rel/manifest.sig", sig1024);
  auto m = src_.Fetch(std::stop_token{}, dir_.path());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(ReadFileForTest(Data() / "manifest.sig"), sig1024);

  server_.Put("/rel/manifest.sig", sig1024 + " ");
  server_.ResetCounts();
  auto refused = src_.Fetch(std::stop_token{}, dir_.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "manifest.sig is larger than expected");
  EXPECT_EQ(GzRequests(), 0);
}

TEST_F(SourceTest, CopyIsUsedWhileTheTrimmedSignatureIsUnchanged) {
  Release r = Make("1.0");
  Publish(r);
  ASSERT_TRUE(src_.Fetch(std::stop_token{}, dir_.path()).has_value());
  ASSERT_EQ(GzRequests(), 1);

  // The server's file now ends in a line break; the copy's does not.
  server_.Put("/rel/manifest.sig", r.sig + "\n");
  server_.Remove("/rel/manifest.json.gz");
  server_.ResetCounts();
  auto m = src_.Fetch(std::stop_token{}, dir_.path());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->Version, "1.0");
  EXPECT_EQ(GzRequests(), 0);
  EXPECT_EQ(server_.RequestCount("/rel/manifest.sig"), 1);
}

TEST_F(SourceTest, AlteredOrUnreadableCopyLeadsToAFreshDownload) {
  Release r = Make("1.0");
  Publish(r);
  struct Case {
    std::string name;
    std::function<void()> spoil;
  } cases[] = {
      {"json altered",
       [&] {
         std::string bad = r.json;
         bad.replace(bad.find("1.0"), 3, "9.9");
         testsupport::WriteFileForTest(Data() / "manifest.json", bad);
       }},
      {"json missing", [&] { fs::remove(Data() / "manifest.json"); }},
      {"sig of another release",
       [&] { testsupport::WriteFileForTest(Data() / "manifest.sig", Make("0.9").sig); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(src_.Fetch(std::stop_token{}, dir_.path()).has_value());
    c.spoil();
    server_.ResetCounts();
    auto m = src_.Fetch(std::stop_token{}, dir_.path());
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->Version, "1.0");
    EXPECT_EQ(GzRequests(), 1);
    EXPECT_EQ(ReadFileForTest(Data() / "manifest.json"), r.json);
    EXPECT_EQ(ReadFileForTest(Data() / "manifest.sig"), r.sig);
  }
}

TEST_F(SourceTest, NoFallbackWhenTheServerFails) {
  Release old_release = Make("1.0");
  Publish(old_release);
  ASSERT_TRUE(src_.Fetch(std::stop_token{}, dir_.path()).has_value());

  // A new release whose list cannot be downloaded: the old copy is not used,
  // and no uncompressed list is asked for.
  Release next = Make("2.0");
  server_.Put("/rel/manifest.sig", next.sig);
  server_.Remove("/rel/manifest.json.gz");
  server_.Put("/rel/manifest.json", next.json);
  auto m = src_.Fetch(std::stop_token{}, dir_.path());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "manifest.json.gz: the server answered 404 Not Found");
  EXPECT_EQ(server_.RequestCount("/rel/manifest.json"), 0);
  EXPECT_EQ(ReadFileForTest(Data() / "manifest.json"), old_release.json);

  // Without a reachable signature the valid copy is not used either.
  Publish(old_release);
  server_.AddFault("/rel/manifest.sig", Fault::Status(500));
  m = src_.Fetch(std::stop_token{}, dir_.path());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "manifest.sig: the server answered 500 Internal Server Error");
}

TEST_F(SourceTest, DamagedGzipIsReportedWithItsCause) {
  Release r = Make("1.0", 50);
  const std::string good = Gzip(r.json);
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  std::string bad_len = good;
  bad_len[bad_len.size() - 1] ^= 0x01;
  std::string bad_data = good;
  bad_data[20] ^= 0xff;
  bad_data[21] ^= 0xff;
  std::string trailing_junk = good + "junk and more junk";

  struct Case {
    std::string name;
    std::string body;
    std::string cause;  // empty: any cause
  } cases[] = {
      {"not gzip", r.json, "gzip: invalid header"},
      {"empty", "", "EOF"},
      {"short header", good.substr(0, 6), "unexpected EOF"},
      {"cut short", good.substr(0, good.size() - 12), "unexpected EOF"},
      {"crc", bad_crc, "gzip: invalid checksum"},
      {"length", bad_len, "gzip: invalid checksum"},
      {"corrupt data", bad_data, ""},
      {"trailing junk", trailing_junk, "gzip: invalid header"},
  };
  server_.Put("/rel/manifest.sig", r.sig);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Put("/rel/manifest.json.gz", c.body);
    auto m = src_.Fetch(std::stop_token{}, dir_.path());
    ASSERT_FALSE(m.has_value());
    const common::Error& e = m.error();
    EXPECT_TRUE(common::StartsWith(e.text(), "the release list is damaged: ")) << e.text();
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.text(), "the release list is damaged: " + e.cause()->text());
    if (!c.cause.empty()) {
      EXPECT_EQ(e.cause()->text(), c.cause);
    }
    EXPECT_FALSE(fs::exists(Data() / "manifest.json"));
  }
}

TEST_F(SourceTest, ParseErrorsAreReturnedUnchanged) {
  Release r = Make("1.0");
  Release other = Make("1.1");
  server_.Put("/rel/manifest.sig", other.sig);
  server_.Put("/rel/manifest.json.gz", Gzip(r.json));
  auto m = src_.Fetch(std::stop_token{}, dir_.path());
  ASSERT_FALSE(m.has_value());
  auto direct = manifest::Parse(r.json, other.sig, keys_.public_key);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(m.error().text(), direct.error().text());
  EXPECT_FALSE(fs::exists(Data() / "manifest.json"));
}

TEST_F(SourceTest, ConcatenatedMembersInflateIntoOneDocument) {
  // Two gzip members; the second is small, so the buffer sized from its
  // length field must grow on the way.
  Release r = Make("1.0");
  std::string json = r.json;
  json.insert(json.size() - 1, std::string(40000, ' '));
  std::string part1 = json.substr(0, json.size() - 100), part2 = json.substr(json.size() - 100);
  server_.Put("/rel/manifest.sig", Sign(json));
  server_.Put("/rel/manifest.json.gz", Gzip(part1) + Gzip(part2));
  auto m = src_.Fetch(std::stop_token{}, dir_.path());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(ReadFileForTest(Data() / "manifest.json"), json);
}

TEST_F(SourceTest, LargeReleaseListIsAccepted) {
  Release r = Make("1.0", 20000);  // about 2 MB of JSON
  ASSERT_GT(r.json.size(), 1u << 20);
  Publish(r);
  auto m = src_.Fetch(std::stop_token{}, dir_.path());
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->Files.size(), 20000u);
  EXPECT_EQ(ReadFileForTest(Data() / "manifest.json"), r.json);
}

TEST_F(SourceTest, DocumentPastOneGiBFailsTheSignatureCheckNotASizeCheck) {
  // 1 GiB + 1 byte of JSON: a valid list followed by white space, streamed
  // through deflate without being held. It is cut at 1 GiB and handed to the
  // signature check, which refuses it; no size or gzip error comes first.
  Release r = Make("1.0");
  const int64_t kLimit = 1073741824;
  const std::string head = r.json.substr(0, r.json.size() - 1);
  const int64_t pad = kLimit + 1 - static_cast<int64_t>(r.json.size());

  z_stream z;
  std::memset(&z, 0, sizeof z);
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz;
  const std::string spaces(1 << 20, ' ');
  char out[1 << 16];
  auto feed = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, flush);
      gz.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (int64_t left = pad; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, spaces.size()));
    feed(std::string_view(spaces).substr(0, n), Z_NO_FLUSH);
    left -= static_cast<int64_t>(n);
  }
  feed("}", Z_FINISH);
  ASSERT_EQ(static_cast<int64_t>(z.total_in), kLimit + 1);
  deflateEnd(&z);

  server_.Put("/rel/manifest.sig", r.sig);
  server_.Put("/rel/manifest.json.gz", gz);
  auto m = src_.Fetch(std::stop_token{}, dir_.path());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(),
            "the release signature does not match: the files were not published by this "
            "server's owner, or were changed on the way");
}

TEST_F(SourceTest, FetchSucceedsWhenTheCopiesCannotBeWritten) {
  Release r = Make("1.0");
  Publish(r);
  // Running as root ignores permission bits, so the data folder is made
  // impossible instead: a regular file stands where it would be.
  testsupport::WriteFileForTest(Data(), "not a folder");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto m = src_.Fetch(std::stop_token{}, dir_.path());
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->Version, "1.0");
    EXPECT_EQ(GzRequests(), run);  // no copy, so each run downloads
  }
  EXPECT_EQ(ReadFileForTest(Data()), "not a folder");
}

TEST_F(SourceTest, FetchCancelledBeforeItStarts) {
  Publish(Make("1.0"));
  std::stop_source stop;
  stop.request_stop();
  auto m = src_.Fetch(stop.get_token(), dir_.path());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is_cancelled());
  EXPECT_EQ(m.error().text(), "context canceled");
}

}  // namespace
}  // namespace update
