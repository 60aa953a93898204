// The kept speed limit and the watcher that lets a run follow it: where a
// run starts, which writes it takes while it goes on, and files it reads as
// no limit. The launcher's menu and `quillfen-tool limit-rate` both write
// through SaveSpeedLimit; the tool's run end to end is in
// tests/e2e_update.
#include "update/speed_setting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testsupport/temp_dir.h"

namespace update {
namespace {

using namespace std::chrono_literals;

// Waits (up to a generous bound, for slow builds) until the limiter has
// `rate`; true when it got there.
bool Reaches(const RateLimiter& l, int64_t rate) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (l.rate() != rate) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(SpeedSettingTest, KeptLeniently) {
  testsupport::TempDir dir;
  EXPECT_EQ(LoadSpeedLimit(dir.path()), 0);
  ASSERT_TRUE(SaveSpeedLimit(dir.path(), 3000000));
  EXPECT_EQ(LoadSpeedLimit(dir.path()), 3000000);
  ASSERT_TRUE(SaveSpeedLimit(dir.path(), -5));
  EXPECT_EQ(testsupport::ReadFileForTest(SettingsFile(dir.path())), "{\"limitRate\":0}\n");
  // A file far larger than the programs write is not loaded.
  testsupport::WriteFileForTest(SettingsFile(dir.path()),
                                "{\"limitRate\":500000,\"pad\":\"" + std::string(70000, 'x') + "\"}");
  EXPECT_EQ(LoadSpeedLimit(dir.path()), 0);
  // The install folder itself must exist.
  EXPECT_FALSE(SaveSpeedLimit(dir.path() / "missing" / "deeper", 1000000));
}

TEST(SpeedSettingTest, RunStartsWithItsOwnLimitOrTheKeptOne) {
  testsupport::TempDir dir;
  ASSERT_TRUE(SaveSpeedLimit(dir.path(), 2000000));
  auto limiter = std::make_shared<RateLimiter>();
  {
    SpeedSettingWatcher w(dir.path(), limiter, std::nullopt, 5ms);
    EXPECT_EQ(limiter->rate(), 2000000);
  }
  {
    SpeedSettingWatcher w(dir.path(), limiter, 7000000, 5ms);
    EXPECT_EQ(limiter->rate(), 7000000);
    // The unchanged file does not take over.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(limiter->rate(), 7000000);
  }
}

TEST(SpeedSettingTest, EveryWriteWhileTheRunGoesOnApplies) {
  testsupport::TempDir dir;
  ASSERT_TRUE(SaveSpeedLimit(dir.path(), 2000000));
  auto limiter = std::make_shared<RateLimiter>();
  SpeedSettingWatcher w(dir.path(), limiter, 7000000, 5ms);
  // The same value as the file held at the start is a new choice all the
  // same: it replaces the run's own limit. (Its modification time tells it
  // apart; file systems keep it to a few milliseconds.)
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(SaveSpeedLimit(dir.path(), 2000000));
  EXPECT_TRUE(Reaches(*limiter, 2000000));
  ASSERT_TRUE(SaveSpeedLimit(dir.path(), 0));
  EXPECT_TRUE(Reaches(*limiter, 0));
  ASSERT_TRUE(SaveSpeedLimit(dir.path(), 1000));  // below the floor
  EXPECT_TRUE(Reaches(*limiter, RateLimiter::kMinRate));
  // A file edited into something odd, or removed, means no limit.
  for (const char* odd : {"{\"limitRate\":\"5M\"}", "not json", "[5]"}) {
    SCOPED_TRACE(odd);
    ASSERT_TRUE(SaveSpeedLimit(dir.path(), 4000000));
    ASSERT_TRUE(Reaches(*limiter, 4000000));
    testsupport::WriteFileForTest(SettingsFile(dir.path()), odd);
    EXPECT_TRUE(Reaches(*limiter, 0));
  }
  ASSERT_TRUE(SaveSpeedLimit(dir.path(), 4000000));
  ASSERT_TRUE(Reaches(*limiter, 4000000));
  std::filesystem::remove(SettingsFile(dir.path()));
  EXPECT_TRUE(Reaches(*limiter, 0));
  // A file that appears during the run applies too.
  ASSERT_TRUE(SaveSpeedLimit(dir.path(), 6000000));
  EXPECT_TRUE(Reaches(*limiter, 6000000));
}

TEST(SpeedSettingTest, EndsAtOnceWithALongInterval) {
  testsupport::TempDir dir;
  auto limiter = std::make_shared<RateLimiter>();
  const auto start = std::chrono::steady_clock::now();
  { SpeedSettingWatcher w(dir.path(), limiter, std::nullopt, std::chrono::hours(1)); }
  // Far below the interval: the destructor does not wait for the next look.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace update
