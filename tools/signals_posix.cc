// POSIX backend of tools/signals.h: SIGINT and SIGTERM blocked in the
// creating thread (and so in every thread started after it) and taken by
// sigwaitinfo on the watcher's own thread. Its end wakes the thread at once:
// one of the signals it waits for is queued to that thread with the
// watcher's address as the value, which tells it from a real one.
#include "tools/signals.h"

#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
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
  std::atomic<bool> ending{false};
  std::thread thread;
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
  Impl* impl = impl_.get();
  impl_->thread = std::thread([this, impl] {
    int seen = 0;
    for (;;) {
      siginfo_t info;
      const int sig = sigwaitinfo(&impl->set, &info);
      if (sig < 0) continue;  // interrupted
      // The wake-up from the destructor: queued to this thread by this
      // process with the watcher's address once `ending` is set. A signal
      // from anywhere else counts.
      if (impl->ending.load() && info.si_code == SI_QUEUE && info.si_pid == ::getpid() &&
          info.si_value.sival_ptr == impl) {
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

SignalWatcher::~SignalWatcher() {
  impl_->ending.store(true);
  sigval self;
  self.sival_ptr = impl_.get();
  pthread_sigqueue(impl_->thread.native_handle(), SIGTERM, self);
  impl_->thread.join();
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
}

}  // namespace tool
