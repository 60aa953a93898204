// Linux backend of platform.h: the TCP probe on POSIX sockets (name
// resolution on a helper thread so that it counts against the time limit),
// the XDG data folder, the question for a missing WebKitGTK view, and
// minimising the GTK window.
//
// Threads: Dial may leave its resolver thread running past the limit; that
// thread owns a shared record and frees the resolver's answer itself.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/platform.h"

#ifndef QUILLFEN_WEBVIEW_HELP_URL
#define QUILLFEN_WEBVIEW_HELP_URL "https://webkitgtk.org/"
#endif

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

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
  bool abandoned = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Resolution() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

// Resolves on a detached thread; null when the deadline passes first or the
// name does not resolve. The caller frees nothing: the record owns it.
std::shared_ptr<Resolution> Resolve(const std::string& host, const std::string& port,
                                    Clock::time_point deadline) {
  auto r = std::make_shared<Resolution>();
  std::thread([r, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* out = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out);
    std::lock_guard lock(r->mu);
    r->rc = rc;
    r->result = rc == 0 ? out : nullptr;
    r->done = true;
    r->cv.notify_all();
  }).detach();
  std::unique_lock lock(r->mu);
  if (!r->cv.wait_until(lock, deadline, [&] { return r->done; })) {
    r->abandoned = true;
    return nullptr;
  }
  if (r->rc != 0 || r->result == nullptr) return nullptr;
  return r;
}

// At most this many addresses of one name are tried.
constexpr size_t kMaxAddresses = 16;

// Connects to every address at once and waits until one connection is made
// (true), every attempt has failed, or the deadline passes: an address that
// does not answer (IPv6 first on a network without it, a firewall that
// drops packets) costs the others nothing.
bool ConnectAny(const std::vector<const addrinfo*>& targets, Clock::time_point deadline) {
  std::vector<pollfd> waiting;
  bool ok = false;
  for (const addrinfo* ai : targets) {
    if (waiting.size() >= kMaxAddresses) break;
    int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      close(fd);
      ok = true;
      break;
    }
    if (errno != EINPROGRESS) {
      close(fd);
      continue;
    }
    waiting.push_back(pollfd{fd, POLLOUT, 0});
  }
  while (!ok && !waiting.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int n = poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t i = 0; i < waiting.size();) {
      if (waiting[i].revents == 0) {
        ++i;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        ok = true;
        break;
      }
      close(waiting[i].fd);
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const pollfd& p : waiting) close(p.fd);
  return ok;
}

}  // namespace

bool Dial(const std::string& address, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return false;
  auto r = Resolve(host, port, deadline);
  if (!r) return false;
  std::vector<const addrinfo*> targets;
  for (const addrinfo* ai = r->result; ai != nullptr; ai = ai->ai_next) targets.push_back(ai);
  return ConnectAny(targets, deadline);
}

bool DialAny(const std::vector<std::string>& addresses, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>> owned;
  std::vector<const addrinfo*> targets;
  for (const std::string& address : addresses) {
    std::string host, port;
    if (!SplitHostPort(address, host, port)) continue;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* out = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &out) != 0 || out == nullptr) continue;
    owned.emplace_back(out, &freeaddrinfo);
    for (const addrinfo* ai = out; ai != nullptr; ai = ai->ai_next) targets.push_back(ai);
  }
  return ConnectAny(targets, deadline);
}

std::string localAppDataBase() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  std::string v = env("LOCALAPPDATA");
  if (!v.empty()) return v;
  v = env("XDG_DATA_HOME");
  if (!v.empty() && v[0] == '/') return v;
  return env("HOME") + "/.local/share";
}

std::string MissingViewQuestion() {
  return "The launcher needs WebKitGTK and a graphical display to show its window, and "
         "cannot start them here.\n\nOpen the help page now?";
}

std::string MissingViewHelpURL() { return QUILLFEN_WEBVIEW_HELP_URL; }

void MinimizeWindow(void* window) {
  if (window != nullptr) gtk_window_iconify(GTK_WINDOW(window));
}

}  // namespace launcher
