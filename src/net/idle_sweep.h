// The janitor both client backends run over their idle transfers: every
// quarter of the idle lifetime (10 ms to 5 s), the transfers unused for the
// whole lifetime are taken out under the lock and closed outside it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace net::internal {

// `T` has a `last_used` steady_clock time point; `idle` is guarded by `mu`.
// Returns when `stop` is requested.
template <class T>
void SweepIdle(std::stop_token stop, std::mutex& mu, std::condition_variable_any& cv,
               std::vector<std::unique_ptr<T>>& idle, std::chrono::milliseconds lifetime) {
  const auto period = std::clamp<std::chrono::milliseconds>(
      lifetime / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(5000));
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    cv.wait_for(lock, stop, period, [] { return false; });
    const auto cutoff = std::chrono::steady_clock::now() - lifetime;
    std::vector<std::unique_ptr<T>> expired;
    for (auto it = idle.begin(); it != idle.end();) {
      if ((*it)->last_used <= cutoff) {
        expired.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    expired.clear();  // closes their connections, outside the lock
    lock.lock();
  }
}

}  // namespace net::internal
