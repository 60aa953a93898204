// Tests of the download and apply step against the fault-injecting HTTP
// server on 127.0.0.1: verified writes, retries and their byte accounting,
// final failures and the cancellation they cause, removals, progress
// reports and the rate window's arithmetic.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"
#include "common/files.h"
#include "crypto/crypto.h"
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
    EXPECT_EQ(ModeOf(p), runnable ? 0755u : 0644u);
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

// Each row: a fault on the object (or in the folder) and how the step ends.
TEST_F(ApplyTest, FailureTable) {
  struct Row {
    std::string name;
    std::function<manifest::File(ApplyTest&)> setup;
    std::string error_prefix;  // what the step's error starts with
    int requests;              // object requests made
  };
  std::string body;  // each row's own content, so rows share no object
  std::vector<Row> rows = {
      {"folder cannot be created",
       [&](ApplyTest& t) {
         t.Write("blocked", "a file where a folder belongs");
         return t.Publish("blocked/f.bin", body);
       },
       "blocked/f.bin: mkdir ", 0},
      {"connection dropped every time",
       [&](ApplyTest& t) {
         auto e = t.Publish("drop.bin", body);
         t.server_.AddFault(ObjectPath(e), Fault::Drop());
         return e;
       },
       "drop.bin: ", 4},
      {"404 every time",
       [&](ApplyTest& t) {
         auto e = t.Publish("gone.bin", body);
         t.server_.Remove(ObjectPath(e));
         return e;
       },
       "gone.bin: the server answered 404 Not Found", 4},
      {"unreadable gzip header",
       [&](ApplyTest& t) {
         auto e = t.Publish("bad.gz.bin", body, true);
         t.server_.Put(ObjectPath(e), "this is not gzip at all");
         return e;
       },
       "bad.gz.bin: gzip: invalid header", 4},
      {"gzip stream that ends early",
       [&](ApplyTest& t) {
         auto e = t.Publish("short.gz.bin", body, true);
         std::string z = Gzip(body);
         t.server_.Put(ObjectPath(e), z.substr(0, z.size() - 20));
         return e;
       },
       "short.gz.bin: unexpected EOF", 4},
      {"gzip checksum wrong",
       [&](ApplyTest& t) {
         auto e = t.Publish("crc.gz.bin", body, true);
         std::string z = Gzip(body);
         z[z.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
         t.server_.Put(ObjectPath(e), z);
         return e;
       },
       "crc.gz.bin: gzip: invalid checksum", 4},
      {"body cut off every time",
       [&](ApplyTest& t) {
         auto e = t.Publish("cut.bin", body);
         t.server_.AddFault(ObjectPath(e), Fault::CutAfter(body.size() / 2));
         return e;
       },
       "cut.bin: ", 4},
      {"one byte longer than listed",
       [&](ApplyTest& t) {
         auto e = t.Publish("long.bin", body);
         t.server_.Put(ObjectPath(e), body + "!");
         return e;
       },
       "long.bin: the downloaded file does not match the release list", 1},
      {"same size, other content",
       [&](ApplyTest& t) {
         auto e = t.Publish("other.bin", body);
         t.server_.Put(ObjectPath(e), Noise(body.size(), 8));
         return e;
       },
       "other.bin: the downloaded file does not match the release list", 1},
      {"gzip content longer than listed",
       [&](ApplyTest& t) {
         auto e = t.Publish("long.gz.bin", body, true);
         t.server_.Put(ObjectPath(e), Gzip(body + body));
         return e;
       },
       "long.gz.bin: the downloaded file does not match the release list", 1},
      {"a folder in the destination's place",
       [&](ApplyTest& t) {
         t.Write("taken/inside.txt", "keeps the folder non-empty");
         return t.Publish("taken", body);
       },
       "taken: cannot write the file (is the game running?): rename ", 1},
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
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind(row.error_prefix, 0), 0u) << st.error().text();
    EXPECT_EQ(server_.RequestCount(ObjectPath(e)), row.requests);
    EXPECT_EQ(state_.Files.count(e.Path), 0u);
    EXPECT_EQ(state_.Version, "");
    EXPECT_TRUE(PartFiles(root_).empty());
    // Failed attempts are not counted.
    EXPECT_EQ(LastReport().BytesDone, 0);
    EXPECT_EQ(LastReport().FilesDone, 0);
  }
}

TEST_F(ApplyTest, TemporaryFileThatCannotBeCreatedIsFinal) {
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
  };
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
  Write("busy/inside.txt", "x");
  auto bad = Publish("busy", "new content");
  files.push_back(bad);

  // Should the cancellation not reach the stalled transfers, they are let go
  // after a while, and then finish, which the checks below catch.
  std::jthread releaser([this](std::stop_token stop) {
    if (common::SleepFor(stop, 20s)) server_.Release();
  });
  Status st = ApplyPlan(MakePlan(files));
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
  EXPECT_EQ(LastReport().BytesDone, 0);
}

TEST_F(ApplyTest, ReadOnlyDestinationIsReplaced) {
  const auto p = Write("System/StrTable.txt", "old text");
  ASSERT_TRUE(SetMode(p, 0444));
  auto e = Publish("System/StrTable.txt", "1\tnew text\n");
  Status st = ApplyPlan(MakePlan({e}));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Content(e.Path), "1\tnew text\n");
}

TEST_F(ApplyTest, CancellingKeepsRecordsOfCompletedFiles) {
  auto done = Publish("done.txt", "finished before the stop");
  auto stuck = Publish("stuck.bin", Noise(100000, 9));
  server_.AddFault(ObjectPath(stuck), Fault::StallBodyUntilReleased(500));
  std::stop_source stop;
  std::jthread canceller([&] {
    // Stop once the first file is in place and the other is mid-transfer.
    server_.WaitForRequests(ObjectPath(stuck), 1, 30s);
    for (int i = 0; i < 3000; ++i) {
      if (LastReport().FilesDone == 1) break;
      std::this_thread::sleep_for(5ms);
    }
    stop.request_stop();
  });
  Status st = ApplyPlan(MakePlan({done, stuck}), stop.get_token());
  server_.Release();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_cancelled()) << st.error().text();
  EXPECT_EQ(st.error().text(), "stuck.bin: context canceled");
  EXPECT_EQ(state_.Files.count("done.txt"), 1u);
  EXPECT_EQ(state_.Files.count("stuck.bin"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "stuck.bin"));
  EXPECT_TRUE(PartFiles(dir_.path()).empty());
  EXPECT_EQ(state_.Version, "");
  EXPECT_EQ(LastReport().BytesDone, static_cast<int64_t>(done.Size));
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
  EXPECT_EQ(ModeOf(dest) & 0777, 0755u);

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
