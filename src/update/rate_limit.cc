// The shared download speed limit; see rate_limit.h.
#include "update/rate_limit.h"

#include <algorithm>

#include "common/context.h"

namespace update {

// Paces callers through one shared time line: Acquire reserves a slot by moving next_free_ forward
// under the mutex, then sleeps unlocked until it ends, while SetRate restarts that line.
void RateLimiter::SetRate(int64_t bytes_per_second) {
  std::lock_guard lock(mu_);
  rate_.store(bytes_per_second <= 0 ? 0 : std::max(bytes_per_second, kMinRate));
  // The new rate counts from now: slots handed out at the old rate are not
  // carried over.
  next_free_ = Clock::now();
}

int64_t RateLimiter::rate() const { return rate_.load(); }

bool RateLimiter::Acquire(std::stop_token stop, int64_t n) {
  while (n > 0) {
    if (rate_.load(std::memory_order_relaxed) == 0) return !stop.stop_requested();
    Clock::time_point until;
    {
      std::lock_guard lock(mu_);
      const int64_t rate = rate_.load(std::memory_order_relaxed);
      // SetRate may have lifted the limit since the unlocked look; a zero here would reach the
      // division below.
      if (rate == 0) return !stop.stop_requested();
      // At kMinRate a piece is 131072 / 20 = 6553 bytes, a slot of about 50 ms.
      const int64_t piece = std::min(n, std::max<int64_t>(1024, rate / 20));
      const auto now = Clock::now();
      // Idle time earns no credit: a next_free_ in the past is replaced by now.
      const auto start = std::max(now, next_free_);
      const auto span = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(piece) / static_cast<double>(rate)));
      next_free_ = start + span;
      until = next_free_;
      n -= piece;
    }
    const auto wait = until - Clock::now();
    if (wait > Clock::duration::zero() && !common::SleepFor(stop, wait)) return false;
    // Catches a stop when the slot had already ended and no sleep took place.
    if (stop.stop_requested()) return false;
  }
  return true;
}

}  // namespace update
