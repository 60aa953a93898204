// Cancellation: every request, hand-out and retry wait of an update run is
// bound to a std::stop_token. These helpers add what the standard library
// lacks: a child source cancelled together with its parent, and a sleep that
// a stop request cuts short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace common {

// Waits `d`, or less when `token` is asked to stop. Returns true when the
// whole time passed, false when the wait was cut short by a stop request.
inline bool SleepFor(std::stop_token token, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, token, d, [] { return false; }) && !token.stop_requested();
}

// A stop source that is also stopped when its parent token is. Cancelling the
// child leaves the parent alone.
class ChildStopSource {
 public:
  explicit ChildStopSource(std::stop_token parent)
      : link_(std::in_place, std::move(parent), Stopper{&source_}) {}
  ChildStopSource(const ChildStopSource&) = delete;
  ChildStopSource& operator=(const ChildStopSource&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void Cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }

 private:
  struct Stopper {
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<Stopper>> link_;
};

}  // namespace common
