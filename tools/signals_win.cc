// Windows backend of tools/signals.h: a console control handler. Ctrl-C,
// Ctrl-Break and the console's close count as requests to stop; the system
// calls the handler on a thread of its own. Only one watcher is active at a
// time (the innermost one takes the requests).
#include "tools/signals.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace tool {
namespace {

std::mutex g_mu;
SignalWatcher* g_active = nullptr;
std::function<void(int)>* g_first = nullptr;
std::function<void(int)>* g_exit = nullptr;
std::atomic<int> g_seen{0};

BOOL WINAPI OnControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  const int sig = type == CTRL_C_EVENT ? SIGINT : SIGTERM;
  std::lock_guard lock(g_mu);
  if (g_active == nullptr) return FALSE;
  if (++g_seen == 1) {
    (*g_first)(sig);
  } else {
    if (*g_exit) (*g_exit)(sig);
    ExitProcess(128 + sig);
  }
  return TRUE;
}

}  // namespace

[[noreturn]] void EndBySignal(int sig) {
  // The exit code of a console program that Ctrl-C ended.
  ExitProcess(sig == SIGINT ? STATUS_CONTROL_C_EXIT : 128 + sig);
}

struct SignalWatcher::Impl {
  SignalWatcher* previous = nullptr;
  std::function<void(int)>* previous_first = nullptr;
  std::function<void(int)>* previous_exit = nullptr;
};

SignalWatcher::SignalWatcher(std::function<void(int)> on_first,
                             std::function<void(int)> before_exit)
    : on_first_(std::move(on_first)), before_exit_(std::move(before_exit)),
      impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(g_mu);
  impl_->previous = g_active;
  impl_->previous_first = g_first;
  impl_->previous_exit = g_exit;
  if (g_active == nullptr) {
    g_seen = 0;
    SetConsoleCtrlHandler(OnControl, TRUE);
  }
  g_active = this;
  g_first = &on_first_;
  g_exit = &before_exit_;
}

SignalWatcher::~SignalWatcher() {
  std::lock_guard lock(g_mu);
  g_active = impl_->previous;
  g_first = impl_->previous_first;
  g_exit = impl_->previous_exit;
  if (g_active == nullptr) SetConsoleCtrlHandler(OnControl, FALSE);
}

}  // namespace tool
