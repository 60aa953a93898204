// Windows backend of platform.h: the TCP probe on Winsock (name resolution
// on a helper thread so that it counts against the time limit), the local
// application data folder, the question for a missing WebView2 runtime, and
// minimising the window.
//
// Threads: Dial may leave its resolver thread running past the limit; that
// thread owns a shared record and frees the resolver's answer itself.
#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock's headers.
#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "launcher/platform.h"

#ifndef QUILLFEN_WEBVIEW_HELP_URL
#define QUILLFEN_WEBVIEW_HELP_URL "https://developer.microsoft.com/microsoft-edge/webview2/"
#endif

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Splits "host:port" or "[host]:port". False when there is no port or the
// host holds a colon outside brackets.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;
  }
  return !port.empty();
}

struct Resolution {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Resolution() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

std::shared_ptr<Resolution> Resolve(const std::string& host, const std::string& port,
                                    Clock::time_point deadline) {
  auto r = std::make_shared<Resolution>();
  std::thread([r, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* out = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out);
    std::lock_guard lock(r->mu);
    r->rc = rc;
    r->result = rc == 0 ? out : nullptr;
    r->done = true;
    r->cv.notify_all();
  }).detach();
  std::unique_lock lock(r->mu);
  if (!r->cv.wait_until(lock, deadline, [&] { return r->done; })) return nullptr;
  if (r->rc != 0 || r->result == nullptr) return nullptr;
  return r;
}

bool ConnectOne(const addrinfo* ai, Clock::time_point deadline) {
  SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) return false;
  u_long nonblocking = 1;
  bool ok = false;
  if (ioctlsocket(s, FIONBIO, &nonblocking) == 0) {
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      ok = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() > 0) {
        WSAPOLLFD p{};
        p.fd = s;
        p.events = POLLWRNORM;
        int n = WSAPoll(&p, 1, static_cast<INT>(left.count()));
        if (n > 0 && (p.revents & (POLLERR | POLLHUP)) == 0) {
          int err = 0;
          int len = sizeof err;
          ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
               err == 0;
        }
      }
    }
  }
  closesocket(s);
  return ok;
}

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

bool Dial(const std::string& address, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  if (!WinsockReady()) return false;
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return false;
  auto r = Resolve(host, port, deadline);
  if (!r) return false;
  for (const addrinfo* ai = r->result; ai != nullptr; ai = ai->ai_next) {
    if (Clock::now() >= deadline) return false;
    if (ConnectOne(ai, deadline)) return true;
  }
  return false;
}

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
