// One download speed limit shared by every transfer of a run (not per
// connection), changeable while the run goes on.
//
// The limiter hands out time slots in order of request: a transfer that has
// received n bytes asks for them, is given the next free slot of n / rate
// seconds, and waits until that slot ends before it reads on. Requests are
// cut into pieces of at most a twentieth of a second's worth (at least
// 1 KiB), so the transfers take turns piece by piece and share the limit
// evenly, and a change of the rate takes effect within a piece.
//
// Threads: Acquire is called from the download workers (inside the HTTP
// client's body handler) and SetRate from any thread; both take one mutex,
// never held while waiting. Without a limit Acquire takes no lock: it reads
// the rate once, so an unset limiter costs a transfer nothing measurable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace update {

class RateLimiter {
 public:
  // The smallest limit: below it a transfer could wait inside one read for
  // longer than the HTTP client lets a connection stay silent.
  static constexpr int64_t kMinRate = 128 * 1024;

  explicit RateLimiter(int64_t bytes_per_second = 0) { SetRate(bytes_per_second); }

  // 0 (or less): no limit. A positive rate below kMinRate counts as kMinRate.
  void SetRate(int64_t bytes_per_second);
  int64_t rate() const;

  // Waits until `n` more bytes fit the limit. False when `stop` was
  // requested first.
  bool Acquire(std::stop_token stop, int64_t n);

 private:
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mu_;
  std::atomic<int64_t> rate_{0};  // written under mu_
  Clock::time_point next_free_{};  // when the last slot handed out ends
};

}  // namespace update
