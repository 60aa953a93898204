// Downloads that resume, against nginx (which answers range requests with
// 206): a kept part is continued for stored and gzip objects alike, the
// whole file's SHA-256 is verified as always, and a damaged part or a server
// without range support falls back to a fresh download; parts no plan needs
// are removed when the apply step starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/files.h"
#include "crypto/crypto.h"
#include "manifest/manifest.h"
#include "testsupport/nginx.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"
#include "update/apply.h"
#include "update/internal.h"
#include "update/paths.h"
#include "update/source.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using testsupport::NginxServer;
using testsupport::TempDir;

struct Published {
  manifest::File entry;
  std::string content;
  std::string object;  // the bytes as served
};

class ResumeTest : public ::testing::Test {
 protected:
  Published Publish(const std::string& path, size_t size, uint32_t seed, bool gzip) {
    Published p;
    // Half noise, half text, so that gzip saves space but not all of it.
    p.content = testsupport::Noise(size / 2, seed);
    while (p.content.size() < size) p.content += "line " + std::to_string(p.content.size()) + "\n";
    p.content.resize(size);
    p.entry.Path = path;
    p.entry.Size = static_cast<int64_t>(size);
    p.entry.SHA256 = crypto::Sha256Hex(p.content);
    p.entry.Gzip = gzip;
    p.object = gzip ? testsupport::Gzip(p.content) : p.content;
    if (gzip) p.entry.Packed = static_cast<int64_t>(p.object.size());
    testsupport::WriteFileForTest(root_ / "rel" / manifest::ObjectName(p.entry.SHA256, gzip),
                                  p.object);
    return p;
  }

  Status ApplyOne(NginxServer& nginx, const Published& p, int64_t* bytes_done = nullptr) {
    Source src = NewSource(nginx.URL("/rel"), std::string(32, '\0'));
    manifest::Manifest m;
    m.Format = 1;
    m.Version = "r";
    Plan plan;
    plan.Download.push_back(p.entry);
    plan.BytesTotal = internal::transferSize(p.entry);
    State state;
    std::mutex mu;
    int64_t last = 0;
    Status st = Apply(std::stop_token{}, src, inst_.path(), m, plan, state, [&](const Progress& r) {
      std::lock_guard lock(mu);
      last = r.BytesDone;
    });
    if (bytes_done) *bytes_done = last;
    return st;
  }

  // The requests nginx logged for the object of `p`.
  // nginx logs a request when it ends, so an aborted one may come after the
  // next; waits for `at_least` lines.
  static std::vector<NginxServer::Sent> ObjectLog(const NginxServer& nginx, const Published& p,
                                                  size_t at_least = 1) {
    std::vector<NginxServer::Sent> out;
    const std::string uri = "/rel/" + manifest::ObjectName(p.entry.SHA256, p.entry.Gzip);
    for (int i = 0; i < 200; ++i) {
      out.clear();
      for (const auto& s : nginx.SentLog()) {
        if (s.uri == uri) out.push_back(s);
      }
      if (out.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  TempDir www_;
  TempDir inst_;
  fs::path root_ = www_.path();  // where Publish puts objects
};

TEST_F(ResumeTest, KeptPartIsContinuedForStoredAndGzipObjects) {
  NginxServer nginx(www_.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "stored");
    const Published p = Publish(gzip ? "data/big.gz.bin" : "data/big.bin", 12 << 20, 5, gzip);
    const int64_t total = static_cast<int64_t>(p.object.size());
    ASSERT_GE(total, internal::kResumeMinBytes);
    // What a run killed at 60% leaves: the first 60% of the object's bytes.
    const int64_t kept = total * 6 / 10;
    const fs::path part = internal::resumePath(inst_.path(), p.entry);
    testsupport::WriteFileForTest(part, p.object.substr(0, static_cast<size_t>(kept)));

    int64_t done = 0;
    Status st = ApplyOne(nginx, p, &done);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(testsupport::ReadFileForTest(JoinRelease(inst_.path(), p.entry.Path)), p.content);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(done, total);  // the kept bytes count once, never twice
    auto log = ObjectLog(nginx, p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 206);
    EXPECT_EQ(log[0].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(log[0].body_bytes, total - kept);
  }
}

TEST_F(ResumeTest, DamagedPartOrNoRangeSupportStartsAgain) {
  struct Case {
    const char* name;
    bool gzip;
    std::string nginx_config;
    bool damage;
    std::vector<int> statuses;  // of the object's requests, in order
  } cases[] = {
      {"stored, damaged part", false, "", true, {206, 200}},
      {"gzip, damaged part", true, "", true, {206, 200}},
      {"stored, no range support", false, "max_ranges 0;", false, {200}},
      {"gzip, no range support", true, "max_ranges 0;", false, {200}},
  };
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir www;  // a fresh server folder per case
    root_ = www.path();
    ++seed;
    const Published p = Publish("d/obj" + std::to_string(seed), 9 << 20, seed, c.gzip);
    ASSERT_TRUE(internal::resumable(p.entry));
    NginxServer nginx(root_, c.nginx_config);
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    std::string prefix = p.object.substr(0, p.object.size() / 2);
    if (c.damage) prefix[prefix.size() - 1000] ^= 0x40;
    const fs::path part = internal::resumePath(inst_.path(), p.entry);
    testsupport::WriteFileForTest(part, prefix);

    int64_t done = 0;
    Status st = ApplyOne(nginx, p, &done);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(testsupport::ReadFileForTest(JoinRelease(inst_.path(), p.entry.Path)), p.content);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(done, static_cast<int64_t>(p.object.size()));
    std::vector<int> statuses;
    for (const auto& s : ObjectLog(nginx, p, c.statuses.size())) statuses.push_back(s.status);
    std::sort(statuses.begin(), statuses.end(), std::greater<>());
    EXPECT_EQ(statuses, c.statuses);
  }
}

TEST_F(ResumeTest, PartsNoPlanNeedsAreRemovedAtTheStart) {
  NginxServer nginx(www_.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const Published p = Publish("maps/world.map", 5 << 20, 40, false);
  const Published gone = Publish("maps/old.map", 5 << 20, 41, false);
  const fs::path needed = internal::resumePath(inst_.path(), p.entry);
  const std::vector<fs::path> stale = {
      inst_.path() / ".qln-123456.part",                       // a killed small transfer
      inst_.path() / "maps" / ".qln-987.part",
      internal::resumePath(inst_.path(), gone.entry),          // an entry this plan has not
      inst_.path() / "deep/er/.qln-r0123456789abcdef0123456789abcdef.part",
  };
  for (const fs::path& f : stale) testsupport::WriteFileForTest(f, "left behind");
  testsupport::WriteFileForTest(needed, p.object.substr(0, 1 << 20));
  // Not parts: the player's files and the data folder are left alone.
  const std::vector<fs::path> others = {inst_.path() / "maps" / "qln-notes.part",
                                        inst_.path() / ".qln-keep.txt",
                                        DataDir(inst_.path()) / ".qln-1.part"};
  for (const fs::path& f : others) testsupport::WriteFileForTest(f, "mine");

  ASSERT_TRUE(ApplyOne(nginx, p));
  for (const fs::path& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  for (const fs::path& f : others) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(needed));  // continued and put in place
  auto log = ObjectLog(nginx, p);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "bytes=1048576-");
}

}  // namespace
}  // namespace update
