// Tests of the headless update run: the order of its states, how each way
// of ending is told apart (cancellation at every step, offline, no space,
// a failed download), and the two message rules it shares with the
// launcher.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "crypto/crypto.h"
#include "testsupport/fault_server.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"
#include "update/internal.h"
#include "update/run.h"
#include "update/state.h"

namespace update {
namespace {

using namespace std::chrono_literals;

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
      {2200000000, 1000000000, ""},
      {0, 0, "Not enough free space: 0.0 GB free, the update needs about 0.0 GB."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.free) + " free for " + std::to_string(r.total));
    EXPECT_EQ(FreeSpaceMessage(r.free, r.total), r.message);
  }
}

TEST(RunMessagesTest, ErrorTextsAreCutAt180Bytes) {
  const std::string t180(180, 'e');
  EXPECT_EQ(StoppedMessage("The update stopped: ", t180), "The update stopped: " + t180);
  EXPECT_EQ(StoppedMessage("The update stopped: ", t180 + "X"),
            "The update stopped: " + t180 + "...");
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = internal::timing();
    internal::timing().retry_unit = 2ms;
    internal::timing().report_every = 5ms;
    auto keys = crypto::Ed25519Generate();
    ASSERT_TRUE(keys);
    keys_ = *keys;
  }
  void TearDown() override { internal::timing() = saved_; }

  // Publishes a signed release of `files` on the server under /rel/.
  void Publish(const std::vector<std::pair<std::string, std::string>>& files) {
    manifest::Manifest m;
    m.Format = 1;
    m.Version = "v" + std::to_string(++version_);
    m.Game = "Tarnwick";
    for (const auto& [path, content] : files) {
      manifest::File f;
      f.Path = path;
      f.Size = static_cast<int64_t>(content.size());
      f.SHA256 = crypto::Sha256Hex(content);
      server_.Put("/rel/objects/" + f.SHA256.substr(0, 2) + "/" + f.SHA256, content);
      m.Files.push_back(f);
    }
    const testsupport::SignedList list = testsupport::SignList(m, keys_.seed);
    server_.Put("/rel/manifest.sig", list.sig);
    server_.Put("/rel/manifest.json.gz", list.gz);
  }

  struct Seen {
    std::vector<std::pair<std::string, std::string>> states;
    RunResult result;
  };

  // Runs once; `at` (when not empty) cancels the run as soon as the state
  // with that message is announced.
  Seen RunOnce(const std::string& at = "", uint64_t free = UINT64_MAX) {
    Seen seen;
    std::stop_source stop;
    RunOptions o;
    o.dir = dir_.path();
    o.files = server_.URL("/rel");
    o.public_key = keys_.public_key;
    o.free_space = [free](const std::filesystem::path&) -> common::Result<uint64_t> {
      return free;
    };
    RunCallbacks cb;
    cb.state = [&](std::string_view state, std::string_view message) {
      seen.states.emplace_back(state, message);
      if (message == at) stop.request_stop();
    };
    cb.progress = [](const Progress&) {};
    seen.result = update::Run(stop.get_token(), o, cb);
    return seen;
  }

  internal::Timing saved_;
  crypto::Ed25519KeyPair keys_;
  int version_ = 0;
  testsupport::FaultServer server_;
  testsupport::TempDir dir_;
};

using States = std::vector<std::pair<std::string, std::string>>;

TEST_F(RunTest, StatesOfAnUpdateAndOfAnUnchangedFolder) {
  Publish({{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
  Seen s = RunOnce();
  EXPECT_EQ(s.result.outcome, RunOutcome::kReady);
  EXPECT_EQ(s.states, (States{{"checking", "Looking for updates"},
                              {"checking", "Checking the game files"},
                              {"updating", "Downloading 2 files"},
                              {"ready", "Ready to play"}}));
  EXPECT_EQ(LoadState(dir_.path()).Version, "v1");
  EXPECT_EQ(testsupport::ReadFileForTest(dir_ / "sub/b.txt"), "beta");

  s = RunOnce();
  EXPECT_EQ(s.states, (States{{"checking", "Looking for updates"},
                              {"checking", "Checking the game files"},
                              {"ready", "Ready to play"}}));

  // A release that only drops a file still goes through the download state.
  Publish({{"a.txt", "alpha"}});
  s = RunOnce();
  EXPECT_EQ(s.states[2], (std::pair<std::string, std::string>{"updating", "Downloading 0 files"}));
  EXPECT_EQ(s.result.outcome, RunOutcome::kReady);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub/b.txt"));
  EXPECT_EQ(LoadState(dir_.path()).Version, "v2");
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
    EXPECT_EQ(s.states.back(), (std::pair<std::string, std::string>{row.state, row.message}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a.txt"));
    int objects = 0;
    for (const auto& r : server_.Requests()) objects += r.path.find("/objects/") != std::string::npos;
    EXPECT_EQ(objects, 0);
  }
}

TEST_F(RunTest, OfflineAndFailedDownloads) {
  Seen s = RunOnce();  // nothing published: manifest.sig is 404
  EXPECT_EQ(s.result.outcome, RunOutcome::kOffline);
  EXPECT_EQ(s.states.back(), (std::pair<std::string, std::string>{
                                 "offline", "Cannot reach the update server"}));
  EXPECT_EQ(s.result.error.text(), "manifest.sig: the server answered 404 Not Found");

  Publish({{"good.txt", "fine"}, {"bad.txt", "never arrives"}});
  const std::string sha = crypto::Sha256Hex("never arrives");
  server_.Remove("/rel/objects/" + sha.substr(0, 2) + "/" + sha);
  s = RunOnce();
  EXPECT_EQ(s.result.outcome, RunOutcome::kFailed);
  EXPECT_EQ(s.result.message, "The update stopped: bad.txt: the server answered 404 Not Found");
  // The state is saved after the failure: the finished file counts next time.
  State st = LoadState(dir_.path());
  EXPECT_EQ(st.Files.count("good.txt"), 1u);
  EXPECT_EQ(st.Version, "");
}

}  // namespace
}  // namespace update
