// Tests of the download and apply step against the fault-injecting HTTP
// server on 127.0.0.1: verified writes, retries and their byte accounting,
// final failures and the cancellation they cause, removals, progress
// reports and the rate window's arithmetic.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"
#include "common/files.h"
#include "crypto/crypto.h"
#include "net/http.h"
#include "testsupport/fault_server.h"
#include "testsupport/file_conditions.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"
#include "update/apply.h"
#include "update/internal.h"
#include "update/paths.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using testsupport::Fault;
using testsupport::Gzip;
using testsupport::Noise;
using testsupport::ModeOf;
using testsupport::RunningAsAdmin;
using testsupport::SetImmutable;
using testsupport::SetMode;

std::string Text(size_t n, std::string_view line) {
  std::string s;
  while (s.size() < n) s += line;
  s.resize(n);
  return s;
}

std::vector<std::filesystem::path> PartFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".qln-") && name.ends_with(".part")) out.push_back(e.path());
  }
  return out;
}

// The rename under ReplaceFile, refusing as Windows does: a read-only file
// cannot be replaced (POSIX renames onto it without complaint, so without
// this seam the retry is never reached here). And one that always refuses.
std::atomic<int> renames_onto_read_only{0};
int RefusesReadOnly(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(to, ec);
  if (!ec && fs::exists(st) && (st.permissions() & fs::perms::owner_write) == fs::perms::none) {
    ++renames_onto_read_only;
    return EACCES;
  }
  fs::rename(from, to, ec);
  return ec.value();
}
int RefusesAll(const std::filesystem::path&, const std::filesystem::path&) { return EACCES; }

class ApplyTest : public ::testing::Test {
 public:  // the failure table's rows set the fixture up
  void SetUp() override {
    saved_ = internal::timing();
    internal::timing().retry_unit = 5ms;
    internal::timing().report_every = 5ms;
    m_.Format = 1;
    m_.Version = "r2";
  }
  void TearDown() override { internal::timing() = saved_; }

  static std::string ObjectPath(const manifest::File& e) {
    return "/rel/objects/" + e.SHA256.substr(0, 2) + "/" + e.SHA256 + (e.Gzip ? ".gz" : "");
  }

  // Puts `content` in the server's object store and returns its entry.
  manifest::File Publish(const std::string& path, const std::string& content, bool gzip = false) {
    manifest::File e;
    e.Path = path;
    e.Size = static_cast<int64_t>(content.size());
    e.SHA256 = crypto::Sha256Hex(content);
    e.Gzip = gzip;
    std::string object = gzip ? Gzip(content) : content;
    if (gzip) e.Packed = static_cast<int64_t>(object.size());
    server_.Put(ObjectPath(e), object);
    return e;
  }

  static Plan MakePlan(std::vector<manifest::File> files, std::vector<std::string> remove = {}) {
    Plan p;
    for (auto& f : files) p.BytesTotal += f.Gzip ? f.Packed : f.Size;
    p.Download = std::move(files);
    p.Remove = std::move(remove);
    return p;
  }

  // Writes a file into the install folder.
  std::filesystem::path Write(const std::string& rel, std::string_view data) {
    const auto p = JoinRelease(root_, rel);
    testsupport::WriteFileForTest(p, data);
    return p;
  }

  Status ApplyPlan(const Plan& plan, std::stop_token stop = {}) {
    return Apply(stop, src_, root_, m_, plan, state_, [this](const Progress& p) {
      std::lock_guard lock(mu_);
      reports_.push_back(p);
    });
  }

  Progress LastReport() {
    std::lock_guard lock(mu_);
    return reports_.empty() ? Progress{} : reports_.back();
  }

  std::string Content(const std::string& rel) {
    return testsupport::ReadFileForTest(JoinRelease(root_, rel));
  }

  internal::Timing saved_;
  testsupport::FaultServer server_;
  testsupport::TempDir dir_;
  std::filesystem::path root_ = dir_.path();  // the install folder
  Source src_ = NewSource(server_.URL("/rel"), std::string(32, '\0'));
  manifest::Manifest m_;
  State state_;
  std::mutex mu_;
  std::vector<Progress> reports_;
};

TEST_F(ApplyTest, WritesVerifiedFilesAndRecordsThem) {
  m_.Dirs = {"empty/folder"};
  const std::string big = Noise(2'700'000, 1);  // several buffers' worth
  const std::string packed_text = Text(3'000'000, "Tarnwick asset line\n");
  const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + Noise(5000, 2);
  const std::string script = "#!/bin/sh\necho play\n";
  std::vector<manifest::File> files = {
      Publish("BrellinClient.exe", elf),
      Publish("start.sh", script),
      Publish("data/maps/big.dat", big),
      Publish("data/strings.txt", packed_text, /*gzip=*/true),
      Publish("data/empty.bin", ""),
      Publish("small.gz.txt", "x", /*gzip=*/true),
      Publish("ClientOpt.txt", "Width=1280\n"),
  };
  files.back().Mode = "keep";
  // An old file in the way is replaced.
  Write("data/strings.txt", "old");
  state_.Files.Set("data/strings.txt", FileState{3, 1, "old", "", true});
  Plan plan = MakePlan(files);

  ASSERT_TRUE(ApplyPlan(plan)) << ApplyPlan(plan).error().text();

  for (const auto& f : files) {
    SCOPED_TRACE(f.Path);
    const auto p = JoinRelease(dir_.path(), f.Path);
    EXPECT_EQ(crypto::Sha256Hex(Content(f.Path)), f.SHA256);
    auto info = common::Stat(p);
    ASSERT_TRUE(info);
    ASSERT_EQ(state_.Files.count(f.Path), 1u);
    EXPECT_EQ(state_.Files.at(f.Path), (FileState{info->size, info->mtime_ns, f.SHA256, f.Mode, false}));
    const bool runnable = f.Path == "BrellinClient.exe" || f.Path == "start.sh";
    EXPECT_EQ(ModeOf(p), runnable && testsupport::FilesHaveExecuteBit() ? 0755u : 0644u);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "empty/folder"));
  EXPECT_EQ(state_.Version, "r2");
  EXPECT_TRUE(PartFiles(dir_.path()).empty());

  // The final report counts compressed bytes for gzip objects.
  Progress last = LastReport();
  EXPECT_EQ(last.Phase, "download");
  EXPECT_EQ(last.FilesDone, static_cast<int64_t>(files.size()));
  EXPECT_EQ(last.FilesTotal, static_cast<int64_t>(files.size()));
  EXPECT_EQ(last.BytesDone, plan.BytesTotal);
  EXPECT_EQ(last.BytesTotal, plan.BytesTotal);
  EXPECT_LT(plan.BytesTotal, static_cast<int64_t>(big.size() + packed_text.size()));
  std::lock_guard lock(mu_);
  for (const auto& r : reports_) EXPECT_EQ(r.Current, "");
}

// Gzip objects small enough are decoded whole once the last byte is in,
// the others as they arrive; every shape of a good object installs either
// way, on both sides of the bound.
TEST_F(ApplyTest, GzipObjectsOfEveryShapeInstall) {
  const size_t bound = size_t{1} << 20;
  const std::string line = "Tarnwick asset line\n";
  struct Row {
    std::string path;
    std::string content;
    std::string object;  // as served; empty: Gzip(content)
  };
  const std::string a = Text(300'000, line);
  const std::string b = Noise(50'000, 7);
  std::string commented = Gzip("small content");
  commented[3] = static_cast<char>(commented[3] | 0x10);  // FCOMMENT
  // Compressed bytes past twice the bound for a small content: gathered
  // first, then inflated as they arrive.
  commented = commented.substr(0, 10) + std::string(2 * bound + 1000, 'c') + '\0' +
              commented.substr(10);
  std::vector<Row> rows = {
      {"at/the/bound.txt", Text(bound, line), ""},
      {"past/the/bound.txt", Text(bound + 1, line), ""},
      {"two/members.txt", a + b, Gzip(a) + Gzip(b)},
      {"long/header.txt", "small content", commented},
      {"empty.txt", "", ""},
  };
  std::vector<manifest::File> files;
  for (const Row& r : rows) {
    manifest::File e = Publish(r.path, r.content, /*gzip=*/true);
    if (!r.object.empty()) {
      server_.Put(ObjectPath(e), r.object);
      e.Packed = static_cast<int64_t>(r.object.size());
    }
    files.push_back(e);
  }
  Plan plan = MakePlan(files);
  Status st = ApplyPlan(plan);
  ASSERT_TRUE(st) << st.error().text();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(Content(r.path) == r.content, true);
    EXPECT_EQ(server_.RequestCount(ObjectPath(files[&r - rows.data()])), 1);
  }
  EXPECT_EQ(LastReport().BytesDone, plan.BytesTotal);
  EXPECT_TRUE(PartFiles(dir_.path()).empty());
}

// Each row: a fault on the object (or in the folder) and how the step ends.
TEST_F(ApplyTest, LimitedDownloadsDeliverEveryFileWhole) {
  // A limit far above loopback's pace for these sizes, so the test is quick;
  // every chunk still passes through the shared limiter.
  src_.limiter = std::make_shared<RateLimiter>(64 * 1024 * 1024);
  std::vector<manifest::File> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(Publish("d/f" + std::to_string(i), Noise(20000 + i * 313, 70 + i), i % 2 == 0));
  }
  ASSERT_TRUE(ApplyPlan(MakePlan(files)));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Content("d/f" + std::to_string(i)), Noise(20000 + i * 313, 70 + i));
  EXPECT_EQ(LastReport().BytesDone, MakePlan(files).BytesTotal);

  // A stop while the transfers wait for the limit ends the step promptly.
  src_.limiter->SetRate(RateLimiter::kMinRate);
  const manifest::File big = Publish("big.bin", Noise(4 << 20, 9));
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  Status st = ApplyPlan(MakePlan({big}), stop.get_token());
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_cancelled()) << st.error().text();
  EXPECT_FALSE(std::filesystem::exists(JoinRelease(root_, "big.bin")));
}

TEST_F(ApplyTest, FailureTable) {
  struct Row {
    std::string name;
    std::function<manifest::File(ApplyTest&)> setup;
    std::string error_prefix;  // what the step's error starts with
    int requests;              // object requests made
  };
  std::string body;  // each row's own content, so rows share no object
  // The bytes one attempt receives when the row's setup knows them (-1: it
  // does not): what was received is counted once, never once per attempt.
  int64_t served = 0;
  const std::string long_name(300, 'n');
  std::vector<Row> rows = {
      {"folder cannot be created",
       [&](ApplyTest& t) {
         served = 0;
         return t.Publish(long_name + "/f.bin", body);
       },
       long_name + "/f.bin: mkdir ", 0},
      {"a file the launcher did not install where a folder belongs",
       [&](ApplyTest& t) {
         served = 0;
         t.Write("blocked", "a file where a folder belongs");
         return t.Publish("blocked/f.bin", body);
       },
       "blocked: the new release needs a folder here, and this was not installed by the launcher "
       "(move or delete it)",
       0},
      {"connection dropped every time",
       [&](ApplyTest& t) {
         served = 0;
         auto e = t.Publish("drop.bin", body);
         t.server_.AddFault(ObjectPath(e), Fault::Drop());
         return e;
       },
       "drop.bin: ", 4},
      {"404 every time",
       [&](ApplyTest& t) {
         served = 0;
         auto e = t.Publish("gone.bin", body);
         t.server_.Remove(ObjectPath(e));
         return e;
       },
       "gone.bin: the server answered 404 Not Found", 4},
      {"unreadable gzip header",
       [&](ApplyTest& t) {
         auto e = t.Publish("bad.gz.bin", body, true);
         t.server_.Put(ObjectPath(e), "this is not gzip at all");
         served = 23;
         return e;
       },
       "bad.gz.bin: gzip: invalid header", 4},
      {"gzip stream that ends early",
       [&](ApplyTest& t) {
         auto e = t.Publish("short.gz.bin", body, true);
         std::string z = Gzip(body);
         t.server_.Put(ObjectPath(e), z.substr(0, z.size() - 20));
         served = static_cast<int64_t>(z.size()) - 20;
         return e;
       },
       "short.gz.bin: unexpected EOF", 4},
      {"gzip checksum wrong",
       [&](ApplyTest& t) {
         auto e = t.Publish("crc.gz.bin", body, true);
         std::string z = Gzip(body);
         z[z.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
         t.server_.Put(ObjectPath(e), z);
         served = static_cast<int64_t>(z.size());
         return e;
       },
       "crc.gz.bin: gzip: invalid checksum", 4},
      {"bytes after the gzip member",
       [&](ApplyTest& t) {
         auto e = t.Publish("junk.gz.bin", body, true);
         std::string z = Gzip(body) + "junk";
         t.server_.Put(ObjectPath(e), z);
         served = static_cast<int64_t>(z.size());
         return e;
       },
       "junk.gz.bin: gzip: invalid header", 4},
      {"body cut off every time",
       [&](ApplyTest& t) {
         auto e = t.Publish("cut.bin", body);
         t.server_.AddFault(ObjectPath(e), Fault::CutAfter(body.size() / 2));
         served = static_cast<int64_t>(body.size() / 2);
         return e;
       },
       "cut.bin: ", 4},
      {"one byte longer than listed",
       [&](ApplyTest& t) {
         auto e = t.Publish("long.bin", body);
         t.server_.Put(ObjectPath(e), body + "!");
         served = static_cast<int64_t>(body.size()) + 1;
         return e;
       },
       "long.bin: the downloaded file does not match the release list", 1},
      {"same size, other content",
       [&](ApplyTest& t) {
         auto e = t.Publish("other.bin", body);
         t.server_.Put(ObjectPath(e), Noise(body.size(), 8));
         served = static_cast<int64_t>(body.size());
         return e;
       },
       "other.bin: the downloaded file does not match the release list", 1},
      {"gzip content longer than listed",
       [&](ApplyTest& t) {
         auto e = t.Publish("long.gz.bin", body, true);
         t.server_.Put(ObjectPath(e), Gzip(body + body));
         served = -1;  // stopped somewhere past the listed size
         return e;
       },
       "long.gz.bin: the downloaded file does not match the release list", 1},
      {"a folder of the player's in the destination's place",
       [&](ApplyTest& t) {
         served = 0;
         t.Write("taken/inside.txt", "keeps the folder non-empty");
         return t.Publish("taken", body);
       },
       "taken/inside.txt: the new release needs the file taken in place of its folder, and this "
       "was not installed by the launcher (move or delete it)",
       0},
      {"the verified file cannot be put in place",
       [&](ApplyTest& t) {
         served = static_cast<int64_t>(body.size());
         common::ReplaceFileRenameForTest() = RefusesAll;
         return t.Publish("refused.bin", body);
       },
       "refused.bin: cannot write the file (is the game running?): rename ", 1},
  };

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // Each row gets a fresh install folder, state and report list.
    root_ = dir_ / ("row" + std::to_string(i));
    state_ = State{};
    reports_.clear();
    server_.ResetCounts();
    body = Noise(40000, 100 + static_cast<uint32_t>(i));
    manifest::File e = row.setup(*this);
    Plan plan = MakePlan({e});
    Status st = ApplyPlan(plan);
    common::ReplaceFileRenameForTest() = nullptr;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind(row.error_prefix, 0), 0u) << st.error().text();
    EXPECT_EQ(server_.RequestCount(ObjectPath(e)), row.requests);
    EXPECT_EQ(state_.Files.count(e.Path), 0u);
    EXPECT_EQ(state_.Version, "");
    EXPECT_TRUE(PartFiles(root_).empty());
    // What arrived stays counted (the bar never falls), but only once
    // however many attempts received it.
    if (served >= 0) EXPECT_EQ(LastReport().BytesDone, served);
    EXPECT_EQ(LastReport().FilesDone, 0);
  }
}

TEST_F(ApplyTest, TemporaryFileThatCannotBeCreatedIsFinal) {
#if defined(_WIN32)
  GTEST_SKIP() << "a read-only folder does not stop new files on Windows (only an access list "
                  "would, which this test does not set up)";
#endif
  Write("locked/readme.txt", "x");
  const auto folder = dir_ / "locked";
  if (RunningAsAdmin()) {
    if (!SetImmutable(folder, true)) GTEST_SKIP() << "no immutable flag on this file system";
  } else {
    ASSERT_TRUE(SetMode(folder, 0555));
  }
  auto e = Publish("locked/new.bin", Noise(1000, 3));
  Status st = ApplyPlan(MakePlan({e}));
  if (RunningAsAdmin()) SetImmutable(folder, false);
  SetMode(folder, 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("locked/new.bin: open ", 0), 0u) << st.error().text();
  EXPECT_EQ(server_.RequestCount(ObjectPath(e)), 1);
}

TEST_F(ApplyTest, TransientFaultsAreRetriedWithoutCountingTwice) {
  struct Row {
    std::string name;
    Fault fault;
    int requests;
  };
  const std::string body = Noise(300000, 11);
  std::vector<Row> rows = {
      {"503 twice, then served", Fault::Status(503, 2), 3},
      {"cut off halfway once", Fault::CutAfter(body.size() / 2, 1), 2},
      {"dropped three times", Fault::Drop(3), 4},
      {"stalls halfway once", Fault::StallBodyUntilReleased(body.size() / 2, 1), 2},
  };
  // A transfer that receives nothing for the stall limit fails like any
  // attempt; shortened here from its minute.
  net::ClientOptions options;
  options.proxy_from_environment = false;
  options.stall_timeout = 300ms;
  src_.Client = net::NewClient(options);
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    reports_.clear();
    state_ = State{};
    server_.ResetCounts();
    auto e = Publish("retry/" + std::to_string(&row - rows.data()) + ".bin", body);
    server_.AddFault(ObjectPath(e), row.fault);
    Plan plan = MakePlan({e});
    Status st = ApplyPlan(plan);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(server_.RequestCount(ObjectPath(e)), row.requests);
    EXPECT_EQ(Content(e.Path), body);
    EXPECT_EQ(LastReport().BytesDone, static_cast<int64_t>(body.size()));
    EXPECT_EQ(LastReport().FilesDone, 1);
    for (const auto& r : reports_) EXPECT_LE(r.BytesDone, static_cast<int64_t>(body.size()) * 1);
  }
  server_.Release();

  // Stalled every time: final after the fourth attempt, named as a stall.
  server_.ResetCounts();
  auto e = Publish("retry/stalled.bin", body + "stalled");
  server_.AddFault(ObjectPath(e), Fault::StallBodyUntilReleased(1000));
  Status st = ApplyPlan(MakePlan({e}));
  server_.Release();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("the transfer stalled: nothing received for 300 ms"),
            std::string::npos)
      << st.error().text();
  EXPECT_EQ(server_.RequestCount(ObjectPath(e)), 4);
}

// What a player sees never goes backwards: a transfer cut off after most of
// its bytes, and then a pause, leave BytesDone where it was (a retry counts
// only the bytes beyond what was counted), and the speed is never negative.
TEST_F(ApplyTest, ProgressNeverGoesBackwardsOnRetryOrPause) {
  internal::timing().report_every = 20ms;
  internal::timing().retry_unit = 300ms;
  const std::string body = Noise(400000, 21);
  auto e = Publish("cut.bin", body);
  // 2.5 s of transfer (so the rate window has a speed), cut at 3/4.
  Fault cut = Fault::Slow(120000, 1);
  cut.cut_after = 300000;
  server_.AddFault(ObjectPath(e), cut);
  Status st = ApplyPlan(MakePlan({e}));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Content(e.Path), body);
  EXPECT_EQ(server_.RequestCount(ObjectPath(e)), 2);
  {
    std::lock_guard lock(mu_);
    ASSERT_GT(reports_.size(), 100u);
    int64_t seen = 0;
    bool had_speed = false;
    for (const Progress& r : reports_) {
      EXPECT_GE(r.BytesDone, seen);
      EXPECT_GE(r.Speed, 0);
      EXPECT_GE(r.ETASeconds, 0);
      seen = std::max(seen, r.BytesDone);
      had_speed = had_speed || r.Speed > 0;
    }
    EXPECT_TRUE(had_speed);
    EXPECT_EQ(reports_.back().BytesDone, static_cast<int64_t>(body.size()));
  }

  // Paused mid-transfer: the bytes received stay counted.
  reports_.clear();
  state_ = State{};
  std::filesystem::remove(dir_ / "cut.bin");
  server_.AddFault(ObjectPath(e), Fault::StallBodyUntilReleased(250000, 1));
  std::stop_source stop;
  std::jthread pauser([&] {
    for (int i = 0; i < 3000 && LastReport().BytesDone < 250000; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    stop.request_stop();
  });
  st = ApplyPlan(MakePlan({e}), stop.get_token());
  pauser.join();
  server_.Release();
  ASSERT_FALSE(st);
  std::lock_guard lock(mu_);
  int64_t seen = 0;
  for (const Progress& r : reports_) {
    EXPECT_GE(r.BytesDone, seen);
    seen = std::max(seen, r.BytesDone);
  }
  EXPECT_EQ(reports_.back().BytesDone, 250000);
}

TEST_F(ApplyTest, RetryWaitIsCutShortByCancellation) {
  internal::timing().retry_unit = 1h;
  auto e = Publish("wait.bin", "abc");
  server_.AddFault(ObjectPath(e), Fault::Status(503));
  std::stop_source stop;
  std::jthread canceller([&] {
    server_.WaitForRequests(ObjectPath(e), 1, 30s);
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  Status st = ApplyPlan(MakePlan({e}), stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "wait.bin: context canceled");
  EXPECT_TRUE(st.error().is_cancelled());
  EXPECT_EQ(server_.RequestCount(ObjectPath(e)), 1);
}

TEST_F(ApplyTest, FinalFailureCancelsTheOtherTransfers) {
  const std::string body = Noise(200000, 5);
  std::vector<manifest::File> files;
  for (int i = 0; i < 5; ++i) {
    auto e = Publish("slow" + std::to_string(i) + ".bin", body + std::to_string(i));
    server_.AddFault(ObjectPath(e), Fault::StallBodyUntilReleased(1000));
    files.push_back(e);
  }
  // A file that cannot be put in place, as one the game holds open on
  // Windows: its rename is refused.
  auto bad = Publish("busy", "new content");
  files.push_back(bad);
  common::ReplaceFileRenameForTest() = RefusesAll;

  // Should the cancellation not reach the stalled transfers, they are let go
  // after a while, and then finish, which the checks below catch.
  std::jthread releaser([this](std::stop_token stop) {
    if (common::SleepFor(stop, 20s)) server_.Release();
  });
  Status st = ApplyPlan(MakePlan(files));
  common::ReplaceFileRenameForTest() = nullptr;
  releaser.request_stop();
  releaser.join();
  server_.Release();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("busy: cannot write the file (is the game running?): ", 0),
            0u)
      << st.error().text();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string p = "slow" + std::to_string(i) + ".bin";
    EXPECT_FALSE(std::filesystem::exists(dir_ / p));
    EXPECT_EQ(state_.Files.count(p), 0u);
    // Cancelled transfers are not attempted again.
    EXPECT_LE(server_.RequestCount(ObjectPath(files[i])), 1);
  }
  EXPECT_TRUE(PartFiles(dir_.path()).empty());
  // What arrived stays counted, once: at most the stalled transfers' first
  // bytes and the refused file.
  EXPECT_LE(LastReport().BytesDone, 5 * 1000 + bad.Size);
}

// A release that turns files into folders, at several depths: the old
// files stand where the new release needs folders (one of them a folder of
// Dirs) and go first, with their records, so the new files can be put in
// place.
TEST_F(ApplyTest, FileTurnedFolderIsRemovedFirstAtAnyDepth) {
  const std::string sha(64, 'a');
  for (const char* old : {"x", "a/b/c", "m"}) {
    Write(old, std::string("old file ") + old);
    state_.Files.Set(old, FileState{10, 1, sha, "", false});
  }
  m_.Dirs = {"m/n"};
  auto z = Publish("x/z", "now inside x");
  auto e = Publish("a/b/c/d/e/f.txt", "five levels down");
  Status st = ApplyPlan(MakePlan({z, e}, {"x", "a/b/c", "m"}));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Content("x/z"), "now inside x");
  EXPECT_EQ(Content("a/b/c/d/e/f.txt"), "five levels down");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "m/n"));
  for (const char* gone : {"x", "a/b/c", "m"}) EXPECT_EQ(state_.Files.count(gone), 0u) << gone;
  EXPECT_EQ(state_.Files.count("x/z"), 1u);
  EXPECT_EQ(state_.Files.count("a/b/c/d/e/f.txt"), 1u);
  EXPECT_TRUE(PartFiles(dir_.path()).empty());
}

// The reverse: installed folders where the new release puts files. Their
// installed files go (and a transfer file a killed run left there), then
// the folders inside, deepest first, then the folder itself.
TEST_F(ApplyTest, FolderTurnedFileIsEmptiedAndRemovedFirst) {
  const std::string sha(64, 'b');
  for (const char* old : {"y/one.txt", "y/deep/er/two.txt", "y/deep/three.txt", "p/q/r/s/t.txt"}) {
    Write(old, std::string("old ") + old);
    state_.Files.Set(old, FileState{10, 1, sha, "", false});
  }
  std::filesystem::create_directories(dir_ / "y/empty/too");
  Write("y/deep/.qln-12345.part", "half a download of a killed run");
  auto y = Publish("y", "y is a file now");
  auto q = Publish("p/q", "so is p/q");
  Status st = ApplyPlan(MakePlan(
      {y, q}, {"y/one.txt", "y/deep/er/two.txt", "y/deep/three.txt", "p/q/r/s/t.txt"}));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Content("y"), "y is a file now");
  EXPECT_EQ(Content("p/q"), "so is p/q");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "p"));
  std::vector<std::string> records;
  state_.Files.ForEach(
      [&](std::string_view path, const FileState&) { records.emplace_back(path); });
  EXPECT_EQ(records, (std::vector<std::string>{"p/q", "y"}));
}

// What the launcher did not install is never deleted: a player's own file
// (or link, or a "keep" file, whose content is the player's) in the way ends
// the step before any download, naming it, and nothing in its way is
// deleted. The next run, once the player has moved it, goes through.
TEST_F(ApplyTest, SomethingNotInstalledInTheWayStopsTheStepNamingIt) {
  const std::string sha(64, 'c');
  // Windows makes symbolic links only with a privilege (and Wine not at
  // all): there the link row is left out when the link cannot be made.
  bool no_link = false;
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::string wanted;  // the planned file
    std::vector<std::string> stays;
    std::string error;
    std::string cure;  // deleted by the "player" before the second run
  } rows[] = {
      {"a player's file where a folder goes",
       [&] { Write("saves", "my saved game"); }, "saves/slot1.dat", {"saves"},
       "saves: the new release needs a folder here, and this was not installed by the launcher "
       "(move or delete it)",
       "saves"},
      {"a player's file in a folder that becomes a file",
       [&] {
         Write("mods/ours.pak", "installed");
         state_.Files.Set("mods/ours.pak", FileState{9, 1, sha, "", false});
         Write("mods/deep/mine.txt", "the player's");
       },
       "mods", {"mods/ours.pak", "mods/deep/mine.txt"},
       "mods/deep/mine.txt: the new release needs the file mods in place of its folder, and this "
       "was not installed by the launcher (move or delete it)",
       "mods/deep/mine.txt"},
      {"a keep file where a folder goes",
       [&] {
         Write("opts", "Width=1920");
         state_.Files.Set("opts", FileState{10, 1, sha, "keep", false});
       },
       "opts/ClientOpt.txt", {"opts"},
       "opts: the new release needs a folder here, and this was not installed by the launcher "
       "(move or delete it)",
       "opts"},
      {"a player's file named like an installed one in other letter case",
       [&] {
         Write("Saves", "the player's");
         Write("saves", "installed");
         state_.Files.Set("saves", FileState{9, 1, sha, "", false});
       },
       "Saves/slot1.dat", {"Saves", "saves"},
       "Saves: the new release needs a folder here, and this was not installed by the launcher "
       "(move or delete it)",
       "Saves"},
      {"a link where a folder goes",
       [&] {
         Write("target.txt", "elsewhere");
         std::error_code ec;
         std::filesystem::create_symlink(dir_ / "target.txt", dir_ / "lnk", ec);
#if defined(_WIN32)
         no_link = static_cast<bool>(ec);
#else
         ASSERT_FALSE(ec) << ec.message();
#endif
         state_.Files.Set("lnk", FileState{9, 1, sha, "", false});
       },
       "lnk/a.txt", {"lnk", "target.txt"},
       "lnk: the new release needs a folder here, and this was not installed by the launcher "
       "(move or delete it)",
       "lnk"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
#if defined(_WIN32)
    // A folder that does not tell letter case apart makes the two names one
    // file, which the launcher did install: that row holds only where case
    // counts.
    if (std::string_view(r.name).find("other letter case") != std::string_view::npos) continue;
#endif
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    state_ = State{};
    server_.ResetCounts();
    r.setup();
    if (no_link) continue;
    const State before = state_;
    auto e = Publish(r.wanted, "new content of " + r.wanted);
    Status st = ApplyPlan(MakePlan({e}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), r.error);
    EXPECT_EQ(server_.RequestCount(ObjectPath(e)), 0);
    for (const auto& p : r.stays) {
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / p, ec))) << p;
    }
    EXPECT_EQ(state_.Files, before.Files);
    EXPECT_EQ(state_.Version, "");

    std::filesystem::remove(dir_ / r.cure);
    st = ApplyPlan(MakePlan({e}));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(Content(r.wanted), "new content of " + r.wanted);
  }
}

// A read-only destination (the options file the game marks read-only) is
// made writable and replaced on the second rename; when even that is
// refused, the file fails at once with the "is the game running?" text.
TEST_F(ApplyTest, ReadOnlyDestinationIsReplacedAfterARetryOrFailsFinally) {
  const auto p = Write("System/StrTable.txt", "old text");
  ASSERT_TRUE(SetMode(p, 0444));
  auto e = Publish("System/StrTable.txt", "1\tnew text\n");
  renames_onto_read_only = 0;
  common::ReplaceFileRenameForTest() = RefusesReadOnly;
  Status st = ApplyPlan(MakePlan({e}));
  common::ReplaceFileRenameForTest() = nullptr;
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(renames_onto_read_only.load(), 1);
  EXPECT_EQ(Content(e.Path), "1\tnew text\n");
  EXPECT_EQ(server_.RequestCount(ObjectPath(e)), 1);

  Write("System/StrTable.txt", "old text");
  ASSERT_TRUE(SetMode(p, 0444));
  state_ = State{};
  server_.ResetCounts();
  common::ReplaceFileRenameForTest() = RefusesAll;
  st = ApplyPlan(MakePlan({e}));
  common::ReplaceFileRenameForTest() = nullptr;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "System/StrTable.txt: cannot write the file (is the game running?): rename "))
      << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with(": Permission denied")) << st.error().text();
  EXPECT_EQ(server_.RequestCount(ObjectPath(e)), 1);  // final: not attempted again
  EXPECT_EQ(Content(e.Path), "old text");
  EXPECT_EQ(state_.Files.count(e.Path), 0u);
  EXPECT_TRUE(PartFiles(dir_.path()).empty());
}

TEST_F(ApplyTest, CancellingKeepsRecordsOfCompletedFiles) {
  auto done = Publish("done.txt", "finished before the stop");
  auto stuck = Publish("stuck.bin", Noise(100000, 9));
  server_.AddFault(ObjectPath(stuck), Fault::StallBodyUntilReleased(500));
  std::stop_source stop;
  std::optional<FileState> saved_stuck;
  std::jthread canceller([&] {
    // Stop once the first file is in place and the other is mid-transfer.
    server_.WaitForRequests(ObjectPath(stuck), 1, 30s);
    // (The stuck transfer's first bytes counted too: the bar must keep them.)
    for (int i = 0; i < 3000; ++i) {
      const Progress p = LastReport();
      if (p.FilesDone == 1 && p.BytesDone == static_cast<int64_t>(done.Size) + 500) break;
      std::this_thread::sleep_for(5ms);
    }
    // What a run killed now would leave on disk: a record for the new path
    // that names no content, so a later release without the path removes
    // whatever the run placed there.
    saved_stuck = LoadState(dir_.path()).Files.Get("stuck.bin");
    stop.request_stop();
  });
  Status st = ApplyPlan(MakePlan({done, stuck}), stop.get_token());
  canceller.join();
  server_.Release();
  ASSERT_TRUE(saved_stuck.has_value()) << "no record of the new path was saved before its download";
  EXPECT_EQ(saved_stuck->SHA256, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_cancelled()) << st.error().text();
  EXPECT_EQ(st.error().text(), "stuck.bin: context canceled");
  EXPECT_EQ(state_.Files.count("done.txt"), 1u);
  EXPECT_EQ(state_.Files.count("stuck.bin"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "stuck.bin"));
  EXPECT_TRUE(PartFiles(dir_.path()).empty());
  EXPECT_EQ(state_.Version, "");
  // The bytes the stopped transfer had received stay counted: the bar does
  // not fall when the player pauses.
  EXPECT_EQ(LastReport().BytesDone, static_cast<int64_t>(done.Size) + 500);
}

TEST_F(ApplyTest, CancelledBeforeAnyTransferReturnsTheCancellation) {
  auto e = Publish("never.bin", "x");
  std::stop_source stop;
  stop.request_stop();
  Status st = ApplyPlan(MakePlan({e}, {"old.txt"}), stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_EQ(server_.RequestCount(ObjectPath(e)), 0);
}

TEST_F(ApplyTest, TwoFinalFailuresReturnOnlyTheFirst) {
  auto a = Publish("a.bin", "aaaa");
  auto b = Publish("b.bin", "bbbb");
  server_.Put(ObjectPath(a), "aaaaa");
  server_.Put(ObjectPath(b), "bbbbb");
  Status st = ApplyPlan(MakePlan({a, b}));
  ASSERT_FALSE(st);
  const std::string tail = ": the downloaded file does not match the release list";
  EXPECT_TRUE(st.error().text() == "a.bin" + tail || st.error().text() == "b.bin" + tail)
      << st.error().text();
}

TEST_F(ApplyTest, RemovalsDeleteFilesNeverFolders) {
  Write("old/dropped.txt", "gone next");
  Write("folder/inside.txt", "x");
  for (const char* p : {"old/dropped.txt", "missing.txt", "folder", "keep/me.txt"}) {
    state_.Files.Set(p, FileState{1, 1, std::string(64, 'a'), "", false});
  }
  // A plan of removals only.
  Status st = ApplyPlan(MakePlan({}, {"old/dropped.txt", "missing.txt", "folder"}));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "old/dropped.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "old"));  // emptied, still there
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder"));
  EXPECT_EQ(state_.Files.count("old/dropped.txt"), 0u);
  EXPECT_EQ(state_.Files.count("missing.txt"), 0u);
  EXPECT_EQ(state_.Files.count("folder"), 1u);  // deletion failed: planned again next time
  EXPECT_EQ(state_.Files.count("keep/me.txt"), 1u);
  EXPECT_EQ(state_.Version, "r2");

  std::lock_guard lock(mu_);
  ASSERT_FALSE(reports_.empty());
  const Progress& last = reports_.back();
  EXPECT_EQ(last.Phase, "download");
  EXPECT_EQ(last.FilesDone, 0);
  EXPECT_EQ(last.FilesTotal, 0);
  EXPECT_EQ(last.BytesDone, 0);
  EXPECT_EQ(last.BytesTotal, 0);
}

TEST_F(ApplyTest, RemovalThatFailsKeepsItsRecord) {
  const auto p = Write("locked/in-use.dll", "x");
  if (!RunningAsAdmin() || !SetImmutable(p, true)) {
    GTEST_SKIP() << "needs root and the immutable flag to make a deletion fail";
  }
  state_.Files.Set("locked/in-use.dll", FileState{1, 1, std::string(64, 'a'), "", false});
  Status st = ApplyPlan(MakePlan({}, {"locked/in-use.dll"}));
  SetImmutable(p, false);
  ASSERT_TRUE(st);
  EXPECT_TRUE(std::filesystem::exists(p));
  EXPECT_EQ(state_.Files.count("locked/in-use.dll"), 1u);
}

TEST_F(ApplyTest, DownloadToWritesOnlyAVerifiedFile) {
  const std::string exe = std::string("\x7f" "ELF", 4) + Noise(70000, 4);
  auto e = Publish("ignored", exe, /*gzip=*/true);
  const auto dest = dir_ / "Quillfen.new.exe";
  Status st = DownloadTo({}, src_, e.SHA256, e.Size, true, dest);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(testsupport::ReadFileForTest(dest), exe);
  EXPECT_EQ(ModeOf(dest) & 0777, testsupport::FilesHaveExecuteBit() ? 0755u : 0644u);

  // One attempt only, and a failure leaves the destination alone.
  testsupport::WriteFileForTest(dest, "previous");
  server_.ResetCounts();
  server_.AddFault(ObjectPath(e), Fault::Status(503, 1));
  st = DownloadTo({}, src_, e.SHA256, e.Size, true, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the server answered 503 Service Unavailable");
  EXPECT_EQ(server_.RequestCount(ObjectPath(e)), 1);
  st = DownloadTo({}, src_, e.SHA256, e.Size + 1, true, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the downloaded file does not match the release list");
  EXPECT_EQ(testsupport::ReadFileForTest(dest), "previous");
  EXPECT_TRUE(PartFiles(dir_.path()).empty());
}

TEST_F(ApplyTest, DownloadReturnsTheAttemptsBytesOnEveryWayOut) {
  const std::string body = Noise(50000, 6);
  auto e = Publish("n.bin", body);
  std::atomic<int64_t> counter{100};
  auto [n, st] = internal::download(src_, {}, dir_.path(), counter, e);
  EXPECT_TRUE(st);
  EXPECT_EQ(n, static_cast<int64_t>(body.size()));
  EXPECT_EQ(counter.load(), 100 + n);

  server_.AddFault(ObjectPath(e), Fault::CutAfter(20000, 1));
  counter = 0;
  auto [cut, st2] = internal::download(src_, {}, dir_.path(), counter, e);
  EXPECT_FALSE(st2);
  EXPECT_FALSE(st2.error().Is(internal::kFatal));
  EXPECT_EQ(cut, 20000);
  EXPECT_EQ(counter.load(), 20000);

  // An oversized object is refused without reading it to the end.
  const std::string tail = Noise(8'000'000, 7);
  server_.Put(ObjectPath(e), body + tail);
  counter = 0;
  auto [over, st3] = internal::download(src_, {}, dir_.path(), counter, e);
  EXPECT_FALSE(st3);
  EXPECT_TRUE(st3.error().Is(internal::kFatal));
  EXPECT_EQ(over, counter.load());
  EXPECT_GT(over, static_cast<int64_t>(body.size()));
  EXPECT_LT(over, static_cast<int64_t>(body.size() + tail.size() / 2));
}

TEST(RateWindowTest, Arithmetic) {
  using clock = std::chrono::steady_clock;
  struct Sample {
    double at;  // seconds from the start
    int64_t bytes, files;
  };
  struct Row {
    std::string name;
    std::vector<Sample> samples;
    int64_t bytes_total, files_total;
    double speed, eta;
  };
  std::vector<Row> rows = {
      {"one sample", {{0, 500, 1}}, 1000, 10, 0, 0},
      {"span below 2 s", {{0, 0, 0}, {1.99, 900, 3}}, 10000, 10, 0, 0},
      {"bytes decide", {{0, 0, 0}, {2, 2000, 5}}, 10000, 10, 1000, 8},
      {"files decide", {{0, 0, 0}, {2, 2000, 1}}, 10000, 10, 1000, 18},
      {"nothing moved", {{0, 700, 2}, {5, 700, 2}}, 10000, 10, 0, 0},
      {"only files moved", {{0, 0, 0}, {4, 0, 2}}, 0, 6, 0, 8},
      {"old samples leave the window",
       {{0, 0, 0}, {1, 1000, 0}, {10, 2000, 0}, {21, 5000, 0}},
       10000, 0, 4000.0 / 20, 5000 / (4000.0 / 20)},
      {"exactly 20 s old is dropped",
       {{0, 0, 0}, {1, 100, 0}, {21, 2100, 0}},
       4100, 0, 2000.0 / 20, 2000 / (2000.0 / 20)},
      {"two samples always stay", {{0, 0, 0}, {60, 6000, 0}}, 12000, 0, 100, 60},
      // Counts that fell (a caller that subtracts) never make a negative speed.
      {"fewer bytes than before", {{0, 5000, 0}, {3, 2000, 0}}, 10000, 0, 0, 0},
  };
  const auto t0 = clock::now();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    internal::rateWindow w;
    internal::rateWindow::Estimate est;
    for (const auto& s : row.samples) {
      Progress p;
      p.BytesDone = s.bytes;
      p.FilesDone = s.files;
      p.BytesTotal = row.bytes_total;
      p.FilesTotal = row.files_total;
      est = w.add(t0 + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(s.at)),
                  p);
    }
    EXPECT_NEAR(est.speed, row.speed, 1e-6);
    EXPECT_NEAR(est.eta, row.eta, 1e-6);
  }
}

}  // namespace
}  // namespace update
