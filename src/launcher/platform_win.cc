// Windows backend of platform.h: the local application data folder, the
// question for a missing WebView2 runtime, and minimising the window. (The
// game-server probe is dial.cc, on the socket calls of
// dial_sockets_win.cc.)
#include <windows.h>

#include <string>

#include "launcher/platform.h"

#ifndef QUILLFEN_WEBVIEW_HELP_URL
#define QUILLFEN_WEBVIEW_HELP_URL "https://developer.microsoft.com/microsoft-edge/webview2/"
#endif

namespace launcher {
namespace {

std::string Narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(n - 1);
  return s;
}

std::string Env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::string();
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  if (got == 0 || got >= n) return std::string();
  value.resize(got);
  return Narrow(value.c_str());
}

}  // namespace

std::string localAppDataBase() {
  std::string v = Env(L"LOCALAPPDATA");
  while (v.size() > 3 && (v.back() == '\\' || v.back() == '/')) v.pop_back();
  if (!v.empty()) return v;
  v = Env(L"USERPROFILE");
  while (!v.empty() && (v.back() == '\\' || v.back() == '/')) v.pop_back();
  return v + "\\AppData\\Local";
}

std::string MissingViewQuestion() {
  return "The launcher needs Microsoft Edge WebView2, which is part of Windows 10 and 11 but is "
         "missing here.\n\nOpen the download page now?";
}

std::string MissingViewHelpURL() { return QUILLFEN_WEBVIEW_HELP_URL; }

void MinimizeWindow(void* window) {
  HWND hwnd = static_cast<HWND>(window);
  if (hwnd != nullptr && IsWindow(hwnd)) ShowWindow(hwnd, SW_MINIMIZE);
}

}  // namespace launcher
