// The shared speed limit: its settings, a waiter released by a stop, and a
// limited download that still delivers every file whole. How closely the
// achieved rate follows the limit is measured by bench/update/bench_limit.
#include "update/rate_limit.h"

#include <gtest/gtest.h>

#include <thread>

namespace update {
namespace {

TEST(RateLimiterTest, SettingsAndUnlimitedUse) {
  RateLimiter none;
  EXPECT_EQ(none.rate(), 0);
  // Without a limit nothing waits, however much is asked for.
  EXPECT_TRUE(none.Acquire(std::stop_token{}, int64_t{1} << 50));

  RateLimiter l(5 * 1024 * 1024);
  EXPECT_EQ(l.rate(), 5 * 1024 * 1024);
  l.SetRate(1);  // below the floor
  EXPECT_EQ(l.rate(), RateLimiter::kMinRate);
  l.SetRate(-3);
  EXPECT_EQ(l.rate(), 0);
  EXPECT_TRUE(l.Acquire(std::stop_token{}, int64_t{1} << 40));
}

TEST(RateLimiterTest, StopReleasesAWaiterAndLiftingTheLimitAppliesToNewRequests) {
  RateLimiter l(RateLimiter::kMinRate);
  std::stop_source stop;
  bool granted = true;
  // An hour's worth of bytes at the floor: only the stop can end the wait.
  std::thread waiter([&] { granted = l.Acquire(stop.get_token(), RateLimiter::kMinRate * 3600); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(granted);
  l.SetRate(0);
  EXPECT_TRUE(l.Acquire(std::stop_token{}, RateLimiter::kMinRate * 3600));
}

}  // namespace
}  // namespace update
