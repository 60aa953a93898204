// Tests of the update run, the one sequence of steps that the launcher and
// quillfen-tool share: the order of its states and their texts, how each way
// of ending is told apart (cancellation at every step, offline, no space, a
// failed download), what is saved for the next run, the two message rules,
// and when each hook is called. The launcher's own hooks (the game-running
// test, the real self-replacement) are tested in tests/launcher/app_test.cc.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "testsupport/fault_server.h"
#include "testsupport/file_conditions.h"
#include "testsupport/ports.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"
#include "update/internal.h"
#include "update/run.h"
#include "update/state.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Fault;

TEST(RunMessagesTest, FreeSpaceTest) {
  struct Row {
    uint64_t free;
    int64_t total;
    std::string message;
  } rows[] = {
      {2 * 5000 + 200000000, 5000, ""},
      {2 * 5000 + 200000000 - 1, 5000,
       "Not enough free space: 0.2 GB free, the update needs about 0.0 GB."},
      {500000000, 1000000000, "Not enough free space: 0.5 GB free, the update needs about 2.0 GB."},
      // Exactly twice the plan plus the spare passes; one byte fewer fails.
      {2 * 1000000000ull + 200000000ull, 1000000000, ""},
      {2 * 1000000000ull + 199999999ull, 1000000000,
       "Not enough free space: 2.2 GB free, the update needs about 2.0 GB."},
      {0, 0, "Not enough free space: 0.0 GB free, the update needs about 0.0 GB."},
      {200000000, 0, ""},
      // More free bytes than fit in a signed 64-bit number still count.
      {~0ull, 4000000000000000000, ""},
      // A negative total asks for no more than the spare.
      {200000000, -1000000000, ""},
      // The largest total (what a plan of two entries of the largest size
      // adds up to) fails even with every byte free: twice it plus the
      // spare does not wrap round to a small need.
      {1000000000000000000ull, INT64_MAX,
       "Not enough free space: 1000000000.0 GB free, the update needs about 18446744073.7 GB."},
      {~0ull - 1, INT64_MAX - 50000000,
       "Not enough free space: 18446744073.7 GB free, the update needs about 18446744073.6 GB."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.free) + " free for " + std::to_string(r.total));
    EXPECT_EQ(FreeSpaceMessage(r.free, r.total), r.message);
  }
}

TEST(RunMessagesTest, ErrorTextsAreCutAt180BytesOnACharacterBoundary) {
  const std::string e2 = "\xc3\xa9";              // U+00E9, 2 bytes
  const std::string e3 = "\xe2\x82\xac";          // U+20AC, 3 bytes
  const std::string e4 = "\xf0\x9f\x98\x80";      // U+1F600, 4 bytes
  auto a = [](size_t n) { return std::string(n, 'e'); };
  struct Row {
    std::string name, text, shown;
  } rows[] = {
      {"180 bytes are shown whole", a(180), a(180)},
      {"181 bytes are cut", a(180) + "X", a(180) + "..."},
      {"180 bytes ending in a character", a(178) + e2, a(178) + e2},
      {"a 2-byte character across the cut", a(179) + e2, a(179) + "..."},
      {"a 3-byte character across the cut", a(178) + e3 + "x", a(178) + "..."},
      {"a 4-byte character across the cut", a(177) + e4, a(177) + "..."},
      {"a character ending at the cut", a(177) + e3 + "x", a(177) + e3 + "..."},
      {"a folder name in Greek", "mkdir /home/x" + [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xce\xb1";  // U+03B1
         return s;
       }() + ": Permission denied",
       "mkdir /home/x" + [] {
         std::string s;
         for (int i = 0; i < 83; ++i) s += "\xce\xb1";
         return s;
       }() + "..."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(StoppedMessage("The update stopped: ", r.text), "The update stopped: " + r.shown);
  }
}

using States = std::vector<std::pair<std::string, std::string>>;
using StatePair = std::pair<std::string, std::string>;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = internal::timing();
    internal::timing().retry_unit = 2ms;
    internal::timing().report_every = 5ms;
    auto keys = crypto::Ed25519Generate();
    ASSERT_TRUE(keys);
    keys_ = *keys;
    files_ = server_.URL("/rel");
  }
  void TearDown() override { internal::timing() = saved_; }

  // Publishes a signed release of `files` on the server under /rel/, with a
  // launcher entry for `launcher` when it is not empty; `edit` may change
  // the list before it is signed.
  void Publish(const std::vector<std::pair<std::string, std::string>>& files,
               const std::string& launcher = "",
               const std::function<void(manifest::Manifest&)>& edit = {}) {
    manifest::Manifest m;
    m.Format = 1;
    m.Version = "v" + std::to_string(++version_);
    m.Game = "Tarnwick";
    for (const auto& [path, content] : files) {
      manifest::File f;
      f.Path = path;
      f.Size = static_cast<int64_t>(content.size());
      f.SHA256 = crypto::Sha256Hex(content);
      server_.Put(ObjectPath(content), content);
      m.Files.push_back(f);
    }
    if (!launcher.empty()) {
      manifest::Launcher l;
      l.Version = m.Version;
      l.Size = static_cast<int64_t>(launcher.size());
      l.SHA256 = crypto::Sha256Hex(launcher);
      server_.Put(ObjectPath(launcher), launcher);
      m.launcher = l;
    }
    if (edit) edit(m);
    const testsupport::SignedList list = testsupport::SignList(m, keys_.seed);
    server_.Put("/rel/manifest.sig", list.sig);
    server_.Put("/rel/manifest.json.gz", list.gz);
  }

  static std::string ObjectPath(const std::string& content) {
    const std::string sha = crypto::Sha256Hex(content);
    return "/rel/objects/" + sha.substr(0, 2) + "/" + sha;
  }

  int ObjectRequests() const {
    int objects = 0;
    for (const auto& r : server_.Requests()) objects += r.path.find("/objects/") != std::string::npos;
    return objects;
  }

  struct Seen {
    States states;
    RunResult result;
  };

  // Runs once; `at` (when not empty) cancels the run as soon as the state
  // with that message is announced, `cancel_when` as soon as a progress
  // record satisfies it.
  Seen RunOnce(const std::string& at = "", uint64_t free = UINT64_MAX, bool full = false,
               const std::function<bool(const Progress&)>& cancel_when = {}) {
    Seen seen;
    std::stop_source stop;
    RunOptions o;
    o.dir = dir_.path();
    o.files = files_;
    o.public_key = key_.empty() ? keys_.public_key : key_;
    o.full = full;
    o.self = self_;
    o.free_space = [free](const fs::path&) -> common::Result<uint64_t> { return free; };
    RunCallbacks cb;
    cb.state = [&](std::string_view state, std::string_view message) {
      seen.states.emplace_back(state, message);
      log_.emplace_back(message);
      if (message == at) stop.request_stop();
    };
    cb.progress = [&](const Progress& p) {
      if (cancel_when && cancel_when(p)) stop.request_stop();
    };
    seen.result = update::Run(stop.get_token(), o, hooks_, cb);
    return seen;
  }

  internal::Timing saved_;
  crypto::Ed25519KeyPair keys_;
  std::string key_;  // when set, the key the run verifies with
  int version_ = 0;
  testsupport::FaultServer server_;
  testsupport::TempDir dir_;
  std::string files_;
  fs::path self_;
  RunHooks hooks_;
  std::vector<std::string> log_;  // every state's message, and what hooks add
};

TEST_F(RunTest, StatesOfAnUpdateARepairAndAnUnchangedFolder) {
  Publish({{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
  // The release folder with and without a final "/" gives the same
  // requests and the same run.
  for (std::string files : {server_.URL("/rel"), server_.URL("/rel/")}) {
    SCOPED_TRACE(files);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    server_.ResetCounts();
    files_ = files;
    Seen s = RunOnce();
    EXPECT_EQ(s.result.outcome, RunOutcome::kReady);
    EXPECT_EQ(s.states, (States{{"checking", "Looking for updates"},
                                {"checking", "Checking the game files"},
                                {"updating", "Downloading 2 files"},
                                {"ready", "Ready to play"}}));
    EXPECT_EQ(LoadState(dir_.path()).Version, "v1");
    EXPECT_EQ(testsupport::ReadFileForTest(dir_ / "sub/b.txt"), "beta");
    std::vector<std::string> paths;
    for (const auto& r : server_.Requests()) paths.push_back(r.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/rel/manifest.json.gz", "/rel/manifest.sig",
                                               ObjectPath("alpha"), ObjectPath("beta")}));
  }

  Seen s = RunOnce();
  EXPECT_EQ(s.states, (States{{"checking", "Looking for updates"},
                              {"checking", "Checking the game files"},
                              {"ready", "Ready to play"}}))
      << "an unchanged folder never shows \"updating\"";

  // A repair hashes every file and mends a damaged one of the same size;
  // the ordinary run trusted it.
  // The time is put back exactly as the state recorded it (the standard
  // library's setter rounds to seconds on some systems).
  const auto before = common::Stat(dir_ / "a.txt");
  ASSERT_TRUE(before);
  ASSERT_TRUE(testsupport::WriteFileForTest(dir_ / "a.txt", "ALPHA"));
  ASSERT_TRUE(testsupport::SetModTime(dir_ / "a.txt", before->mtime_ns));
  EXPECT_EQ(RunOnce().states.size(), 3u) << "the ordinary check trusts size and time";
  s = RunOnce("", UINT64_MAX, /*full=*/true);
  EXPECT_EQ(s.states, (States{{"checking", "Looking for updates"},
                              {"checking", "Checking every game file"},
                              {"updating", "Downloading 1 files"},
                              {"ready", "Ready to play"}}));
  EXPECT_EQ(testsupport::ReadFileForTest(dir_ / "a.txt"), "alpha");

  // A release that only drops a file still goes through the download state.
  Publish({{"a.txt", "alpha"}});
  s = RunOnce();
  EXPECT_EQ(s.states, (States{{"checking", "Looking for updates"},
                              {"checking", "Checking the game files"},
                              {"updating", "Downloading 0 files"},
                              {"ready", "Ready to play"}}));
  EXPECT_EQ(s.result.outcome, RunOutcome::kReady);
  EXPECT_EQ(s.result.removals, 1);
  EXPECT_FALSE(fs::exists(dir_ / "sub/b.txt"));
  EXPECT_EQ(LoadState(dir_.path()).Version, "v2");
}

// An unchanged folder writes nothing: the state file stays byte for byte as
// it was (here a form the writer never makes, with a line break at the end).
// A record that changes, a new release version, or a file that is missing
// or damaged makes the run write the state again.
TEST_F(RunTest, AnUnchangedFolderLeavesTheStateFileAsItWas) {
  Publish({{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
  ASSERT_EQ(RunOnce().result.outcome, RunOutcome::kReady);
  const fs::path file = dir_ / ".quillfen" / "state.json";
  const std::string saved = testsupport::ReadFileForTest(file);
  ASSERT_TRUE(testsupport::WriteFileForTest(file, saved + "\n"));
  ASSERT_EQ(RunOnce().result.outcome, RunOutcome::kReady);
  EXPECT_EQ(testsupport::ReadFileForTest(file), saved + "\n");

  // Touched, same bytes: the check hashes it and records the new time.
  const auto before = common::Stat(dir_ / "a.txt");
  ASSERT_TRUE(before);
  ASSERT_TRUE(testsupport::SetModTime(dir_ / "a.txt", before->mtime_ns + 1000000000));
  ASSERT_EQ(RunOnce().result.outcome, RunOutcome::kReady);
  EXPECT_EQ(testsupport::ReadFileForTest(file), EncodeState(LoadState(dir_.path())));
  EXPECT_EQ(LoadState(dir_.path()).Files.at("a.txt").ModTime, before->mtime_ns + 1000000000);

  // The same files under a new version.
  Publish({{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
  ASSERT_EQ(RunOnce().result.outcome, RunOutcome::kReady);
  EXPECT_EQ(LoadState(dir_.path()).Version, "v2");

  for (const std::string& damage : {std::string("not json"), std::string()}) {
    SCOPED_TRACE(damage.empty() ? "missing" : "damaged");
    if (damage.empty()) {
      fs::remove(file);
    } else {
      ASSERT_TRUE(testsupport::WriteFileForTest(file, damage));
    }
    ASSERT_EQ(RunOnce().result.outcome, RunOutcome::kReady);
    const State st = LoadState(dir_.path());
    EXPECT_TRUE(st.FromFile);
    EXPECT_EQ(st.Version, "v2");
    EXPECT_EQ(st.Files.size(), 2u);
  }
}

TEST_F(RunTest, EachWayOfEndingHasItsOwnState) {
  Publish({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  struct Row {
    std::string name;
    std::string cancel_at;
    uint64_t free;
    RunOutcome outcome;
    std::string state, message;
  };
  std::vector<Row> rows = {
      {"cancelled while fetching", "Looking for updates", UINT64_MAX, RunOutcome::kStopped, "error",
       "Stopped."},
      {"cancelled before the check", "Checking the game files", UINT64_MAX,
       RunOutcome::kCheckStopped, "error", "The check stopped: context canceled"},
      {"cancelled before the downloads", "Downloading 2 files", UINT64_MAX, RunOutcome::kPaused,
       "error", "Download paused"},
      {"not enough space", "", 200000000, RunOutcome::kNoSpace, "error",
       "Not enough free space: 0.2 GB free, the update needs about 0.0 GB."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.ResetCounts();
    Seen s = RunOnce(row.cancel_at, row.free);
    EXPECT_EQ(s.result.outcome, row.outcome);
    EXPECT_EQ(s.result.state, row.state);
    EXPECT_EQ(s.result.message, row.message);
    ASSERT_FALSE(s.states.empty());
    EXPECT_EQ(s.states.back(), (StatePair{row.state, row.message}));
    EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
    EXPECT_EQ(ObjectRequests(), 0);
    EXPECT_EQ(LoadState(dir_.path()).Version, "");
  }
  // Nothing of this is resumed: the next run starts over and completes.
  EXPECT_EQ(RunOnce().result.outcome, RunOutcome::kReady);
  EXPECT_EQ(testsupport::ReadFileForTest(dir_ / "b.txt"), "beta");
}

TEST_F(RunTest, FreeSpaceIsTestedForDownloadsWithTheirWholeSize) {
  // A negative packed size counts as the file's size: with one byte fewer
  // than twice the file plus the spare, the run stops before any transfer.
  Publish({{"big.bin", std::string(5000, 'b')}}, "", [](manifest::Manifest& m) {
    m.Files[0].Gzip = true;
    m.Files[0].Packed = -5000000000;
  });
  Seen s = RunOnce("", 2 * 5000 + 200000000 - 1);
  EXPECT_EQ(s.result.outcome, RunOutcome::kNoSpace);
  EXPECT_EQ(s.result.message, "Not enough free space: 0.2 GB free, the update needs about 0.0 GB.");
  EXPECT_EQ(ObjectRequests(), 0);

  // A plan of removals only writes nothing: it needs no free space.
  Publish({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  ASSERT_EQ(RunOnce().result.outcome, RunOutcome::kReady);
  Publish({{"a.txt", "alpha"}});
  s = RunOnce("", 0);
  EXPECT_EQ(s.states, (States{{"checking", "Looking for updates"},
                              {"checking", "Checking the game files"},
                              {"updating", "Downloading 0 files"},
                              {"ready", "Ready to play"}}));
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
}

TEST_F(RunTest, EveryReleaseListFailureShowsOffline) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string detail;  // the failure kept for the caller's log
  } cases[] = {
      {"nothing published", [] {}, "manifest.sig: the server answered 404 Not Found"},
      {"wrong key", [&] { key_ = std::string(32, '\x01'); }, ""},
      {"server gone",
       [&] { files_ = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/rel/"; },
       ""},
      {"damaged signature", [&] { server_.Put("/rel/manifest.sig", std::string(128, '0')); }, ""},
  };
  bool published = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Seen s = RunOnce();
    EXPECT_EQ(s.result.outcome, RunOutcome::kOffline);
    EXPECT_EQ(s.states,
              (States{{"checking", "Looking for updates"},
                      {"offline", "Cannot reach the update server"}}));
    EXPECT_FALSE(s.result.error.text().empty());
    if (!c.detail.empty()) {
      EXPECT_EQ(s.result.error.text(), c.detail);
    }
    EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
    // Put everything back for the next case.
    key_.clear();
    files_ = server_.URL("/rel");
    if (!published) Publish({{"a.txt", "alpha"}});
    published = true;
  }
}

TEST_F(RunTest, AFailedDownloadStopsTheUpdateAndKeepsTheFinishedFiles) {
  Publish({{"good.txt", "fine"}, {"bad.txt", "never arrives"}});
  server_.Remove(ObjectPath("never arrives"));
  Seen s = RunOnce();
  EXPECT_EQ(s.result.outcome, RunOutcome::kFailed);
  EXPECT_EQ(s.result.message, "The update stopped: bad.txt: the server answered 404 Not Found");
  // The state is saved after the failure: the finished file counts next time.
  State st = LoadState(dir_.path());
  EXPECT_EQ(st.Files.count("good.txt"), 1u);
  EXPECT_EQ(st.Files.count("bad.txt"), 0u);
  EXPECT_EQ(st.Version, "");
}

TEST_F(RunTest, PausedDownloadsKeepTheirFinishedFilesForTheNextRun) {
  const std::string big = testsupport::Noise(2000000, 99);
  Publish({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}, {"big.bin", big}});
  server_.AddFault(ObjectPath(big), Fault::Slow(100000));
  Seen s = RunOnce("", UINT64_MAX, false, [](const Progress& p) {
    return p.Phase == "download" && p.FilesDone >= 3;
  });
  EXPECT_EQ(s.result.outcome, RunOutcome::kPaused);
  EXPECT_EQ(s.states.back(), (StatePair{"error", "Download paused"}));
  State st = LoadState(dir_.path());
  EXPECT_EQ(st.Files.size(), 3u) << "finished files are recorded before the message";
  EXPECT_EQ(st.Files.count("big.bin"), 0u);
  EXPECT_EQ(st.Version, "");

  server_.ClearFaults();
  server_.ResetCounts();
  s = RunOnce();
  EXPECT_EQ(s.states[2], (StatePair{"updating", "Downloading 1 files"}));
  EXPECT_EQ(s.result.outcome, RunOutcome::kReady);
  EXPECT_EQ(ObjectRequests(), 1) << "only what is still missing is fetched";
  EXPECT_EQ(testsupport::ReadFileForTest(dir_ / "big.bin"), big);
}

// ---- The hooks ----------------------------------------------------------------

TEST_F(RunTest, ARunningGameEndsTheRunBeforeAnyRequest) {
  Publish({{"a.txt", "alpha"}});
  bool fetched = false, after = false;
  hooks_.game_running = [] { return true; };
  hooks_.fetched = [&](const manifest::Manifest&) { fetched = true; };
  hooks_.after_apply = [&](std::stop_token, const manifest::Manifest&, State&) { after = true; };
  Seen s = RunOnce();
  EXPECT_EQ(s.result.outcome, RunOutcome::kGameRunning);
  EXPECT_EQ(s.states, (States{{"ready", "The game is running. Close it to check for updates."}}));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(fetched);
  EXPECT_FALSE(after);

  hooks_.game_running = [] { return false; };
  EXPECT_EQ(RunOnce().result.outcome, RunOutcome::kReady);
}

TEST_F(RunTest, FetchedAndAfterApplyHooksComeAtTheirSteps) {
  Publish({{"a.txt", "alpha"}});
  hooks_.fetched = [&](const manifest::Manifest& m) { log_.push_back("fetched " + m.Version); };
  hooks_.after_apply = [&](std::stop_token stop, const manifest::Manifest& m, State& state) {
    EXPECT_FALSE(stop.stop_requested());
    // The version is set and saved before the hook runs.
    EXPECT_EQ(state.Version, m.Version);
    EXPECT_EQ(LoadState(dir_.path()).Version, m.Version);
    EXPECT_EQ(state.Files.count("a.txt"), 1u);
    log_.push_back("after " + m.Version);
  };
  Seen s = RunOnce();
  EXPECT_EQ(s.result.version, "v1");
  EXPECT_EQ(log_, (std::vector<std::string>{"Looking for updates", "fetched v1",
                                            "Checking the game files", "Downloading 1 files",
                                            "after v1", "Ready to play"}));
  // An unchanged folder also ends with the hook: every successful run
  // refreshes the client texts and shortcuts.
  log_.clear();
  EXPECT_EQ(RunOnce().result.outcome, RunOutcome::kReady);
  EXPECT_EQ(log_, (std::vector<std::string>{"Looking for updates", "fetched v1",
                                            "Checking the game files", "after v1",
                                            "Ready to play"}));

  // A failed apply does not reach the hook.
  log_.clear();
  Publish({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  server_.Remove(ObjectPath("beta"));
  EXPECT_EQ(RunOnce().result.outcome, RunOutcome::kFailed);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "after v2"), 0);
}

TEST_F(RunTest, TheLauncherIsReplacedOnlyWhenItDiffersFromTheRelease) {
  self_ = dir_ / "Quillfen";
  ASSERT_TRUE(testsupport::WriteFileForTest(self_, "the running launcher"));
  struct Call {
    std::string sha;
    int64_t size;
  };
  std::vector<Call> calls;
  common::Status answer = common::Ok();
  std::string release_at_call;
  hooks_.fetched = [&](const manifest::Manifest& m) { release_at_call = m.Version; };
  hooks_.replace_self = [&](std::stop_token, const Source& src, const manifest::Launcher& l) {
    EXPECT_EQ(src.BaseURL, server_.URL("/rel/"));
    calls.push_back({l.SHA256, l.Size});
    return answer;
  };

  // No launcher entry, the same launcher, and a running launcher that
  // cannot be read: no replacement.
  struct NotReplaced {
    std::string name;
    std::string launcher;
    fs::path self;
  } not_replaced[] = {
      {"no launcher entry", "", self_},
      {"the same launcher", "the running launcher", self_},
      {"unreadable running launcher", "a newer launcher", dir_ / "missing"},
  };
  for (const auto& c : not_replaced) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / ".quillfen");
    Publish({{"a.txt", "alpha"}}, c.launcher);
    self_ = c.self;
    Seen s = RunOnce();
    EXPECT_EQ(s.result.outcome, RunOutcome::kReady);
    EXPECT_EQ(std::count(s.states.begin(), s.states.end(),
                         StatePair{"updating", "Updating the launcher"}),
              0);
    EXPECT_TRUE(calls.empty());
  }

  // A different launcher: the hook gets the entry; on success the run ends
  // without a further state and without touching the game files.
  self_ = dir_ / "Quillfen";
  fs::remove_all(dir_ / ".quillfen");
  fs::remove(dir_ / "a.txt");
  Publish({{"a.txt", "alpha"}}, "a newer launcher");
  server_.ResetCounts();
  Seen s = RunOnce();
  EXPECT_EQ(s.result.outcome, RunOutcome::kReplaced);
  EXPECT_EQ(s.states,
            (States{{"checking", "Looking for updates"}, {"updating", "Updating the launcher"}}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sha, crypto::Sha256Hex("a newer launcher"));
  EXPECT_EQ(calls[0].size, 16);
  EXPECT_EQ(release_at_call, "v4");
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  EXPECT_EQ(ObjectRequests(), 0) << "the hook does the launcher's download";

  // A failure ends in "error" with its text, cut at 180 bytes.
  for (size_t n : {size_t{40}, size_t{181}}) {
    SCOPED_TRACE(n);
    answer = common::Fail(std::string(n, 'r'));
    s = RunOnce();
    EXPECT_EQ(s.result.outcome, RunOutcome::kSelfFailed);
    EXPECT_EQ(s.states.back(),
              (StatePair{"error", "The launcher could not update itself: " +
                                      (n > 180 ? std::string(180, 'r') + "..." : std::string(n, 'r'))}));
    EXPECT_EQ(s.result.error.text(), std::string(n, 'r'));
    EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  }
}

}  // namespace
}  // namespace update
