// Tests of the update source against the fault-injecting HTTP server on
// 127.0.0.1: the bounded get, the release list fetch with its copy in the
// data folder, and gzip damage as the fetch reports it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/limits.h"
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

// A valid list padded with white space to `size` bytes of JSON.
std::string Padded(const std::string& json, int64_t size) {
  std::string doc = json.substr(0, json.size() - 1);
  doc.append(static_cast<size_t>(size - static_cast<int64_t>(json.size())), ' ');
  doc += '}';
  return doc;
}

// Gzip at the fastest level, for large documents of mostly white space.
std::string FastGzip(std::string_view data) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz;
  char out[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  do {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    deflate(&z, Z_FINISH);
    gz.append(out, sizeof out - z.avail_out);
  } while (z.avail_out == 0);
  deflateEnd(&z);
  return gz;
}

// The inflated release list is bounded (128 MiB): a document of exactly the
// bound is read whole and accepted; one byte more, even signed, is cut at
// the bound and then fails the signature check, not a size check of its
// own. So a hostile "manifest.json.gz" that inflates without end costs at
// most the bound before it is refused.
TEST_F(SourceTest, InflatedReleaseListIsBoundedAndALongerOneFailsTheSignature) {
  const int64_t kLimit = common::kReleaseListJsonBytes;
  ASSERT_EQ(kLimit, 134217728);
  Release r = Make("1.0");
  {
    const std::string doc = Padded(r.json, kLimit);
    ASSERT_EQ(static_cast<int64_t>(doc.size()), kLimit);
    server_.Put("/rel/manifest.sig", Sign(doc));
    server_.Put("/rel/manifest.json.gz", FastGzip(doc));
    auto m = src_.Fetch(std::stop_token{}, dir_.path());
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->Version, "1.0");
  }
  {
    const std::string doc = Padded(r.json, kLimit + 1);
    server_.Put("/rel/manifest.sig", Sign(doc));
    server_.Put("/rel/manifest.json.gz", FastGzip(doc));
    auto m = src_.Fetch(std::stop_token{}, dir_.path());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(),
              "the release signature does not match: the files were not published by this "
              "server's owner, or were changed on the way");
  }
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

// A publish (or a cache with one half stale) between the signature request
// and the list request: the pair does not match at first, and both are
// fetched once more after the pause. The server swaps the pair while the
// first request of one half is held back, after its old bytes were chosen.
TEST_F(SourceTest, MismatchedPairIsFetchedOnceMoreAfterAPause) {
  const internal::Timing saved = internal::timing();
  internal::timing().refetch_pause = std::chrono::milliseconds(300);
  const Release old_release = Make("1.0"), new_release = Make("1.1");
  struct Case {
    const char* name;
    std::string held;  // the half whose first request is answered with old bytes
  } cases[] = {
      {"old signature, new list", "/rel/manifest.sig"},
      {"new signature, old list", "/rel/manifest.json.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Publish(old_release);
    server_.ResetCounts();
    server_.AddFault(c.held, Fault::StallHeadersUntilReleased(1));
    if (c.held == "/rel/manifest.json.gz") {
      // The new signature goes out first, then the held request's old list.
      // (Put before the publisher starts waiting: under Wine the server is
      // driven over one connection to the test host, and a call waiting
      // there keeps the next one waiting behind it.)
      server_.Put("/rel/manifest.sig", new_release.sig);
    }
    std::thread publisher([&] {
      ASSERT_TRUE(server_.WaitForRequests(c.held, 1, std::chrono::seconds(10)));
      Publish(new_release);
      server_.Release();
    });
    const auto start = std::chrono::steady_clock::now();
    auto m = src_.Fetch(std::stop_token{}, dir.path());
    const auto took = std::chrono::steady_clock::now() - start;
    publisher.join();
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->Version, "1.1");
    EXPECT_EQ(server_.RequestCount("/rel/manifest.sig"), 2);
    EXPECT_EQ(GzRequests(), 2);
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_EQ(ReadFileForTest(DataDir(dir.path()) / "manifest.sig"), new_release.sig);
    server_.ClearFaults();
  }

  // A pair that never matches is fetched twice, then refused as before.
  TempDir dir;
  server_.Put("/rel/manifest.sig", old_release.sig);
  server_.Put("/rel/manifest.json.gz", Gzip(new_release.json));
  server_.ResetCounts();
  auto m = src_.Fetch(std::stop_token{}, dir.path());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(manifest::kSignatureMismatch));
  EXPECT_EQ(server_.RequestCount("/rel/manifest.sig"), 2);
  EXPECT_EQ(GzRequests(), 2);
  EXPECT_FALSE(fs::exists(DataDir(dir.path()) / "manifest.sig"));

  // Other failures are not fetched again, and a stop during the pause ends
  // the wait at once.
  server_.Put("/rel/manifest.json.gz", "not gzip");
  server_.ResetCounts();
  EXPECT_FALSE(src_.Fetch(std::stop_token{}, dir.path()).has_value());
  EXPECT_EQ(GzRequests(), 1);

  internal::timing().refetch_pause = std::chrono::seconds(30);
  server_.Put("/rel/manifest.json.gz", Gzip(new_release.json));
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  m = src_.Fetch(stop.get_token(), dir.path());
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is_cancelled());
  internal::timing() = saved;
}

}  // namespace
}  // namespace update
