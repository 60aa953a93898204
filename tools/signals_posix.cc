// POSIX backend of tools/signals.h: SIGINT and SIGTERM blocked in the
// creating thread (and so in every thread started after it) and taken by
// sigtimedwait on the watcher's own thread.
#include "tools/signals.h"

#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <ctime>
#include <thread>

namespace tool {

[[noreturn]] void EndBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

struct SignalWatcher::Impl {
  sigset_t set;
  sigset_t old;
  std::jthread thread;
};

SignalWatcher::SignalWatcher(std::function<void(int)> on_first,
                             std::function<void(int)> before_exit)
    : on_first_(std::move(on_first)), before_exit_(std::move(before_exit)),
      impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->old);
  // An ignored signal would be discarded instead of waiting for us (a
  // shell starts background jobs with SIGINT ignored).
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  impl_->thread = std::jthread([this](std::stop_token st) {
    int seen = 0;
    while (!st.stop_requested()) {
      timespec ts{0, 100 * 1000 * 1000};
      int sig = sigtimedwait(&impl_->set, nullptr, &ts);
      if (sig < 0) continue;
      if (++seen == 1) {
        on_first_(sig);
      } else {
        if (before_exit_) before_exit_(sig);
        ::_exit(128 + sig);
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  impl_->thread.request_stop();
  impl_->thread.join();
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
}

}  // namespace tool
