// Windows backend of window.h: the frameless style with the compositor's
// rounded corners and shadow, the DPI-aware fit of internal::FitPlacement,
// and the caption drag by a posted WM_NCLBUTTONDOWN.
//
// Threads: the window thread only. The procedures are bound by name from
// the system folder's user32.dll and dwmapi.dll (system_procs_win.h); the
// results of the calls are ignored.
#include <windows.h>

#include "winx/internal.h"
#include "winx/system_procs_win.h"
#include "winx/window.h"

namespace winx {
namespace {

constexpr DWORD kCornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kCornerRound = 2;        // DWMWCP_ROUND

struct Margins {
  int left, right, top, bottom;
};

}  // namespace

void Frameless(void* window) {
  HWND w = static_cast<HWND>(window);
  const auto& u = internal::user32();
  if (u.GetWindowLongW == nullptr || u.SetWindowLongW == nullptr) return;
  const LONG old_style = u.GetWindowLongW(w, GWL_STYLE);
  const DWORD style = (static_cast<DWORD>(old_style) & WS_VISIBLE) | WS_POPUP | WS_CLIPCHILDREN |
                      WS_SYSMENU | WS_MINIMIZEBOX;
  u.SetWindowLongW(w, GWL_STYLE, static_cast<LONG>(style));
  const auto& d = internal::dwmapi();
  if (d.DwmSetWindowAttribute != nullptr) {
    const DWORD round = kCornerRound;
    d.DwmSetWindowAttribute(w, kCornerPreference, &round, sizeof round);
  }
  if (d.DwmExtendFrameIntoClientArea != nullptr) {
    const Margins m{1, 1, 1, 1};
    d.DwmExtendFrameIntoClientArea(w, &m);
  }
}

void FitWindow(void* window, int32_t width, int32_t height) {
  HWND w = static_cast<HWND>(window);
  const auto& u = internal::user32();
  UINT dpi = u.GetDpiForWindow != nullptr ? u.GetDpiForWindow(w) : 0;
  if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (u.MonitorFromWindow != nullptr && u.GetMonitorInfoW != nullptr) {
    u.GetMonitorInfoW(u.MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);
  }
  const LONG style = u.GetWindowLongW != nullptr ? u.GetWindowLongW(w, GWL_STYLE) : 0;
  RECT frame{0, 0, 0, 0};
  if (u.AdjustWindowRectExForDpi != nullptr) {
    u.AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(style), FALSE, 0, dpi);
  }
  const internal::rect work{static_cast<int32_t>(mi.rcWork.left),
                            static_cast<int32_t>(mi.rcWork.top),
                            static_cast<int32_t>(mi.rcWork.right),
                            static_cast<int32_t>(mi.rcWork.bottom)};
  const internal::WindowPlacement p = internal::FitPlacement(
      width, height, static_cast<int32_t>(dpi), frame.right - frame.left, frame.bottom - frame.top,
      work);
  if (u.SetWindowPos != nullptr) {
    u.SetWindowPos(w, nullptr, p.x, p.y, p.width, p.height, SWP_NOZORDER | SWP_FRAMECHANGED);
  }
}

void StartDrag(void* window) {
  HWND w = static_cast<HWND>(window);
  const auto& u = internal::user32();
  if (u.ReleaseCapture != nullptr) u.ReleaseCapture();
  // Posted, not sent: the move starts once the page binding has returned.
  if (u.PostMessageW != nullptr) u.PostMessageW(w, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

}  // namespace winx
