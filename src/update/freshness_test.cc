// Rollback and freeze protection against the fault-injecting server: a
// replayed older list, an expired list, a list without the members, and the
// remembered serial across restarts and damage to the data folder.
#include "update/freshness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/files.h"
#include "crypto/crypto.h"
#include "manifest/manifest.h"
#include "testsupport/fault_server.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"
#include "update/paths.h"
#include "update/run.h"
#include "update/source.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using testsupport::FaultServer;
using testsupport::TempDir;

class FreshnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = crypto::Ed25519Generate();
    ASSERT_TRUE(keys.has_value());
    keys_ = *keys;
  }

  // Publishes a list with one small file, the given serial and expiry.
  void Publish(const std::string& version, int64_t serial, std::string expires = "") {
    const std::string content = "content of " + version;
    manifest::Manifest m;
    m.Format = 1;
    m.Version = version;
    m.Created = "2026-12-01T00:00:00Z";
    m.Game = "Tarnwick";
    m.Serial = serial;
    m.Expires = std::move(expires);
    manifest::File f;
    f.Path = "game.dat";
    f.Size = static_cast<int64_t>(content.size());
    f.SHA256 = crypto::Sha256Hex(content);
    m.Files.push_back(f);
    auto signed_list = testsupport::SignList(m, keys_.seed);
    server_.Put("/rel/manifest.sig", signed_list.sig);
    server_.Put("/rel/manifest.json.gz", signed_list.gz);
    server_.Put("/rel/" + manifest::ObjectName(f.SHA256, false), content);
  }

  RunResult RunOnce() {
    RunOptions o;
    o.dir = dir_.path();
    o.files = server_.URL("/rel");
    o.public_key = keys_.public_key;
    return update::Run(std::stop_token{}, o, RunHooks{}, RunCallbacks{});
  }

  std::string Game() const {
    return common::ReadFile(dir_.path() / "game.dat").value_or("<missing>");
  }
  fs::path Data() const { return DataDir(dir_.path()); }

  FaultServer server_;
  TempDir dir_;
  crypto::Ed25519KeyPair keys_;
};

TEST_F(FreshnessTest, ReplayedOlderListIsRefusedAndChangesNothing) {
  Publish("1.0", 4);
  ASSERT_EQ(RunOnce().outcome, RunOutcome::kReady);
  Publish("1.1", 5);
  ASSERT_EQ(RunOnce().outcome, RunOutcome::kReady);
  ASSERT_EQ(Game(), "content of 1.1");
  const std::string sig_before = common::ReadFile(Data() / "manifest.sig").value();
  const std::string state_before = common::ReadFile(Data() / "state.json").value();

  Publish("1.0", 4);  // the old, validly signed pair served again
  RunResult r = RunOnce();
  EXPECT_EQ(r.outcome, RunOutcome::kOffline);
  EXPECT_EQ(r.state, "offline");
  EXPECT_EQ(r.message, kRolledBackMessage);
  EXPECT_TRUE(r.error.Is(kRolledBack)) << r.error.text();
  EXPECT_EQ(r.error.text(),
            "the release list has serial 4, older than serial 5 already accepted for this folder");
  EXPECT_EQ(Game(), "content of 1.1");
  EXPECT_EQ(common::ReadFile(Data() / "manifest.sig").value(), sig_before);
  EXPECT_EQ(common::ReadFile(Data() / "state.json").value(), state_before);

  // The same serial again (the current list re-served) is accepted.
  Publish("1.1", 5);
  EXPECT_EQ(RunOnce().outcome, RunOutcome::kReady);
}

TEST_F(FreshnessTest, ExpiredListIsRefusedAndTheGameStays) {
  Publish("1.0", 1, manifest::FormatExpires(UnixNow() + 3600));
  ASSERT_EQ(RunOnce().outcome, RunOutcome::kReady);

  // A frozen server keeps serving a list that has since expired: both the
  // fresh download and the data folder's copy are refused.
  Publish("1.1", 2, "2020-01-01T00:00:00Z");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    RunResult r = RunOnce();
    EXPECT_EQ(r.outcome, RunOutcome::kOffline);
    EXPECT_EQ(r.message, kExpiredMessage);
    EXPECT_TRUE(r.error.Is(kExpired)) << r.error.text();
    EXPECT_EQ(Game(), "content of 1.0");
  }
  // Refused lists raise nothing: a later list with serial 2 is accepted.
  Publish("1.2", 2);
  EXPECT_EQ(RunOnce().outcome, RunOutcome::kReady);
  EXPECT_EQ(Game(), "content of 1.2");
}

TEST_F(FreshnessTest, ListsWithoutTheMembersAreJudgedAsBefore) {
  // An old publisher writes neither member: any such list is accepted, in
  // any order, and remembers nothing.
  Publish("1.1", 0);
  ASSERT_EQ(RunOnce().outcome, RunOutcome::kReady);
  Publish("1.0", 0);
  EXPECT_EQ(RunOnce().outcome, RunOutcome::kReady);
  EXPECT_EQ(Game(), "content of 1.0");
  EXPECT_FALSE(fs::exists(Data() / "serial.json"));
  // Once a serial was accepted, a list without one counts as serial 0.
  Publish("2.0", 3);
  ASSERT_EQ(RunOnce().outcome, RunOutcome::kReady);
  Publish("2.1", 0);
  EXPECT_EQ(RunOnce().message, kRolledBackMessage);
}

TEST_F(FreshnessTest, RememberedSerialSurvivesRestartsAndDamage) {
  Publish("1.0", 7);
  ASSERT_EQ(RunOnce().outcome, RunOutcome::kReady);
  EXPECT_EQ(common::ReadFile(Data() / "serial.json").value(), "{\"serial\":7}\n");
  EXPECT_EQ(RememberedSerial(dir_.path(), keys_.public_key), 7);

  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"state file damaged", [&] { ASSERT_TRUE(common::WriteFile(Data() / "state.json", "{\"ver")); }},
      {"state file removed", [&] { fs::remove(Data() / "state.json"); }},
      {"serial file damaged",
       [&] { ASSERT_TRUE(common::WriteFile(Data() / "serial.json", "{\"serial\":1e999")); }},
      {"serial file removed", [&] { fs::remove(Data() / "serial.json"); }},
      {"serial file of the wrong type",
       [&] { ASSERT_TRUE(common::WriteFile(Data() / "serial.json", "{\"serial\":\"2\"}")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(RememberedSerial(dir_.path(), keys_.public_key), 7);
    Publish("0.9", 6);
    RunResult r = RunOnce();
    EXPECT_EQ(r.message, kRolledBackMessage);
    Publish("1.0", 7);  // restores the pair and the files for the next case
    ASSERT_EQ(RunOnce().outcome, RunOutcome::kReady);
  }
  // The file lost or damaged in a case above has been written again.
  EXPECT_EQ(common::ReadFile(Data() / "serial.json").value(), "{\"serial\":7}\n");
}

TEST(JudgeFreshnessTest, Table) {
  auto list = [](int64_t serial, std::string expires) {
    manifest::Manifest m;
    m.Serial = serial;
    m.Expires = std::move(expires);
    return m;
  };
  const int64_t now = *manifest::ParseExpires("2026-12-21T12:00:00Z");
  struct Case {
    manifest::Manifest m;
    int64_t remembered;
    bool ok;
    const char* kind;
  } cases[] = {
      {list(0, ""), 0, true, ""},
      {list(5, ""), 5, true, ""},
      {list(6, ""), 5, true, ""},
      {list(4, ""), 5, false, "rollback"},
      {list(0, ""), 1, false, "rollback"},
      {list(5, "2026-12-21T12:00:00Z"), 0, true, ""},  // the last second still counts
      {list(5, "2026-12-21T11:59:59Z"), 0, false, "expired"},
      {list(5, "2026-12-21T13:30:00+02:00"), 0, false, "expired"},
      {list(4, "2020-01-01T00:00:00Z"), 5, false, "rollback"},  // the older list is named first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m.Serial) + " " + c.m.Expires);
    auto st = JudgeFreshness(c.m, c.remembered, now);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Is(kRolledBack), std::string(c.kind) == "rollback");
      EXPECT_EQ(st.error().Is(kExpired), std::string(c.kind) == "expired");
    }
  }
}

}  // namespace
}  // namespace update
