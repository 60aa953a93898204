// The procedures of system_procs_win.h, bound on first use from the system
// folder's user32.dll and dwmapi.dll.
#include "winx/system_procs_win.h"

#include <mutex>

namespace winx::internal {
namespace {

// The search is limited to the system folder, so a DLL of the same name beside the program is not
// picked up. The handle is never freed, because the tables keep pointers into the library.
HMODULE SystemLibrary(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// F is deduced from the slot, so the signature declared in the header is what callers use; nothing
// checks it against the real export.
template <typename F>
void Bind(HMODULE lib, F& slot, const char* name) {
  // A failed load leaves the slot at its null initialiser.
  if (lib != nullptr) slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

}  // namespace

const User32& user32() {
  static User32 table;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE lib = SystemLibrary(L"user32.dll");
    Bind(lib, table.FindWindowW, "FindWindowW");
    Bind(lib, table.ShowWindow, "ShowWindow");
    Bind(lib, table.SetForegroundWindow, "SetForegroundWindow");
    Bind(lib, table.GetDpiForWindow, "GetDpiForWindow");
    Bind(lib, table.MonitorFromWindow, "MonitorFromWindow");
    Bind(lib, table.GetMonitorInfoW, "GetMonitorInfoW");
    Bind(lib, table.GetWindowLongW, "GetWindowLongW");
    Bind(lib, table.SetWindowLongW, "SetWindowLongW");
    Bind(lib, table.AdjustWindowRectExForDpi, "AdjustWindowRectExForDpi");
    Bind(lib, table.SetWindowPos, "SetWindowPos");
    Bind(lib, table.ReleaseCapture, "ReleaseCapture");
    Bind(lib, table.PostMessageW, "PostMessageW");
  });
  return table;
}

// A separate flag and table keep dwmapi.dll unloaded until a caller first asks for it.
const Dwmapi& dwmapi() {
  static Dwmapi table;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE lib = SystemLibrary(L"dwmapi.dll");
    Bind(lib, table.DwmSetWindowAttribute, "DwmSetWindowAttribute");
    Bind(lib, table.DwmExtendFrameIntoClientArea, "DwmExtendFrameIntoClientArea");
  });
  return table;
}

}  // namespace winx::internal
