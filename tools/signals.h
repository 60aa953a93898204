// SignalWatcher: takes the requests to stop (SIGINT and SIGTERM; on
// Windows Ctrl-C, Ctrl-Break and the console's close) for as long as it
// lives. On POSIX the signals are blocked in the creating thread before any
// other thread is started, so every later thread inherits the mask and only
// the watcher sees them; on Windows the system calls the console's handler
// on a thread of its own. The first request calls `on_first` with its
// signal number (SIGINT for Ctrl-C); a second one calls `before_exit`, when
// given, and ends the process at once with 128 + the signal number.
// The watcher's end ends its thread at once, so a process never waits out
// a time-out on its way out. Backends: signals_posix.cc and signals_win.cc.
//
// Create it on the main thread before starting any other thread.
#pragma once

#include <csignal>
#include <functional>
#include <memory>

namespace tool {

// Ends the process as `sig` would have ended it without a watcher (the
// parent sees it killed by that signal; on Windows the exit code of a
// console program ended by Ctrl-C). For a watcher's callbacks.
[[noreturn]] void EndBySignal(int sig);

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> on_first,
                         std::function<void(int)> before_exit = {});
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Impl;
  std::function<void(int)> on_first_;
  std::function<void(int)> before_exit_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tool
