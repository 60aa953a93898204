// SignalWatcher: takes SIGINT and SIGTERM on a thread of its own for as long
// as it lives. The signals are blocked in the creating thread before any
// other thread is started, so every later thread inherits the mask and only
// the watcher sees them. The first signal calls `on_first` with its number;
// a second one calls `before_exit`, when given, and ends the process at once
// with 128 + the signal number. Its end ends the thread at once: the watcher
// queues one of the signals it waits for to its own thread, with its own
// address as the value, which tells it from a real one; so a process never
// waits out a time-out on its way out.
//
// Create it on the main thread before starting any other thread.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>

namespace tool {

// Ends the process as `sig` would have ended it without a watcher (the
// parent sees it killed by that signal). For a watcher's callbacks.
[[noreturn]] inline void EndBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> on_first,
                         std::function<void(int)> before_exit = {})
      : on_first_(std::move(on_first)), before_exit_(std::move(before_exit)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    // An ignored signal would be discarded instead of waiting for us (a
    // shell starts background jobs with SIGINT ignored).
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    thread_ = std::thread([this] {
      int seen = 0;
      for (;;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&set_, &info);
        if (sig < 0) continue;  // interrupted
        // The wake-up from the destructor: queued to this thread by this
        // process with the watcher's address once ending_ is set. A signal
        // from anywhere else counts.
        if (ending_.load() && info.si_code == SI_QUEUE && info.si_pid == ::getpid() &&
            info.si_value.sival_ptr == this) {
          return;
        }
        if (++seen == 1) {
          on_first_(sig);
        } else {
          if (before_exit_) before_exit_(sig);
          ::_exit(128 + sig);
        }
      }
    });
  }
  ~SignalWatcher() {
    ending_.store(true);
    sigval self;
    self.sival_ptr = this;
    pthread_sigqueue(thread_.native_handle(), SIGTERM, self);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::function<void(int)> on_first_;
  std::function<void(int)> before_exit_;
  sigset_t set_;
  sigset_t old_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace tool
