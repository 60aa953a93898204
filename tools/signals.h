// SignalWatcher: takes SIGINT and SIGTERM on a thread of its own for as long
// as it lives. The signals are blocked in the creating thread before any
// other thread is started, so every later thread inherits the mask and only
// the watcher sees them. The first signal calls `on_first`; a second one
// ends the process at once with 128 + the signal number.
//
// Create it on the main thread before starting any other thread.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <stop_token>
#include <thread>

namespace tool {

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> on_first) : on_first_(std::move(on_first)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    // An ignored signal would be discarded instead of waiting for us (a
    // shell starts background jobs with SIGINT ignored).
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    thread_ = std::jthread([this](std::stop_token st) {
      int seen = 0;
      while (!st.stop_requested()) {
        timespec ts{0, 100 * 1000 * 1000};
        int sig = sigtimedwait(&set_, nullptr, &ts);
        if (sig < 0) continue;
        if (++seen == 1) {
          on_first_();
        } else {
          ::_exit(128 + sig);
        }
      }
    });
  }
  ~SignalWatcher() {
    thread_.request_stop();
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::function<void()> on_first_;
  sigset_t set_;
  sigset_t old_;
  std::jthread thread_;
};

}  // namespace tool
