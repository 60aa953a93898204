// Windows backend of instance.h: the single-instance lock is a named mutex,
// held as long as its handle; bringing forward finds the launcher's window
// by its title and restores it in front.
//
// Threads: every function runs on the caller's thread; the user32
// procedures are bound once (system_procs_win.h).
#include <windows.h>

#include <string>

#include "winx/instance.h"
#include "winx/internal.h"
#include "winx/system_procs_win.h"

namespace winx {
namespace {

class MutexLock : public Lock {
 public:
  explicit MutexLock(HANDLE h) : h_(h) {}
  ~MutexLock() override { CloseHandle(h_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  HANDLE h_;
};

}  // namespace

std::pair<bool, std::unique_ptr<Lock>> SingleInstance(const std::string& name) {
  // No security attributes: the handle is not inherited by started programs.
  HANDLE h = CreateMutexW(nullptr, FALSE, internal::ToUtf16(name).c_str());
  const DWORD err = GetLastError();
  if (h != nullptr && err == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return {false, nullptr};
  }
  if (h == nullptr) return {true, nullptr};  // as if alone
  return {true, std::make_unique<MutexLock>(h)};
}

bool BringToFront(const std::string& title) {
  const auto& u = internal::user32();
  if (u.FindWindowW == nullptr) return false;
  HWND w = u.FindWindowW(nullptr, internal::ToUtf16(title).c_str());
  if (w == nullptr) return false;
  if (u.ShowWindow != nullptr) u.ShowWindow(w, SW_RESTORE);
  if (u.SetForegroundWindow != nullptr) u.SetForegroundWindow(w);
  return true;
}

// The window answers by itself: FindWindowW finds it by its title.
void ServeBringToFront(const std::string& title, std::function<void()> present) {}

}  // namespace winx
