// The user32 and dwmapi procedures that winx binds by name: each library is
// loaded from the Windows system folder only (never from the program's
// folder or the search path) on the first call that needs it, and each
// procedure looked up once. A procedure that cannot be found is null; its
// callers then do nothing (every one of them exists on Windows 10 and 11).
//
// Threads: the first binding is guarded (std::call_once), so concurrent
// first calls are safe; the table never changes afterwards.
#pragma once

#include <windows.h>

namespace winx::internal {

struct User32 {
  HWND(WINAPI* FindWindowW)(LPCWSTR, LPCWSTR) = nullptr;
  BOOL(WINAPI* ShowWindow)(HWND, int) = nullptr;
  BOOL(WINAPI* SetForegroundWindow)(HWND) = nullptr;
  UINT(WINAPI* GetDpiForWindow)(HWND) = nullptr;
  HMONITOR(WINAPI* MonitorFromWindow)(HWND, DWORD) = nullptr;
  BOOL(WINAPI* GetMonitorInfoW)(HMONITOR, LPMONITORINFO) = nullptr;
  LONG(WINAPI* GetWindowLongW)(HWND, int) = nullptr;
  LONG(WINAPI* SetWindowLongW)(HWND, int, LONG) = nullptr;
  BOOL(WINAPI* AdjustWindowRectExForDpi)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
  BOOL(WINAPI* SetWindowPos)(HWND, HWND, int, int, int, int, UINT) = nullptr;
  BOOL(WINAPI* ReleaseCapture)() = nullptr;
  BOOL(WINAPI* PostMessageW)(HWND, UINT, WPARAM, LPARAM) = nullptr;
};

struct Dwmapi {
  HRESULT(WINAPI* DwmSetWindowAttribute)(HWND, DWORD, LPCVOID, DWORD) = nullptr;
  HRESULT(WINAPI* DwmExtendFrameIntoClientArea)(HWND, const void* margins) = nullptr;
};

// The bound procedures (system_procs_win.cc).
const User32& user32();
const Dwmapi& dwmapi();

}  // namespace winx::internal
