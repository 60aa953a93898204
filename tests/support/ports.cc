// FreePort, WaitForPort, ExchangeRaw and LoopbackAlias of testsupport/ports.h.
#include "testsupport/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// The one IPv4 loopback address `name` resolves to, or "" when it resolves
// to none, to several, or to anything else as well (including IPv6).
std::string LoopbackAddressOf(const std::string& name) {
  addrinfo hints{};
  // AF_UNSPEC brings IPv6 results in as well, so a name that also has ::1 can be refused; AF_INET
  // would hide them.
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return "";
  std::string address;
  bool ok = res != nullptr;
  for (addrinfo* a = res; a && ok; a = a->ai_next) {
    if (a->ai_family != AF_INET) {
      ok = false;
      break;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    if ((ntohl(in->sin_addr.s_addr) >> 24) != 127 || (!address.empty() && address != text)) {
      ok = false;
    }
    address = text;
  }
  freeaddrinfo(res);
  return ok ? address : "";
}

bool IsLocalhostName(std::string name) {
  for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  // ".localhost" has 10 characters, so the size test demands at least one character before it.
  return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
}

}  // namespace

// Binding port 0 makes the kernel pick a free port, which getsockname reads back; -1 means
// failure. The socket is closed again, so another process can take the port before the caller
// binds it, and callers have to be ready to retry.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = -1;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Success shows only that something accepts connections on the port, not who. An empty alive is
// allowed, and even a zero timeout makes one attempt.
bool WaitForPort(int port, std::chrono::milliseconds timeout, const std::function<bool()>& alive) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each round uses a new socket, since one whose connect failed cannot portably be used again.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (ok) return true;
    // Checked after a failed connect, so a server that has died ends the wait early.
    if (alive && !alive()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends the bytes as they are and collects the reply until the peer closes or stays silent for
// quiet. Socket, connect and send errors fail the current test and give "".
std::string ExchangeRaw(int port, std::string_view request, std::chrono::seconds quiet) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return "";
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
  } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(request.size())) {
    ADD_FAILURE() << "send to port " << port << ": " << std::strerror(errno);
  } else {
    // The limit holds for each recv, not for the whole exchange, so a slow but steady reply is
    // read to its end. Zero would mean no limit at all.
    timeval tv{static_cast<time_t>(quiet.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 is a close by the peer and a negative value a timeout or error; what arrived before is
      // kept in each case.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Looks for a name other than localhost that resolves to a single IPv4 loopback address, in
// /etc/hosts first and then in the machine's own host name. The result is empty when there is
// none.
LoopbackName LoopbackAlias() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, name;
    if (!(words >> address)) continue;
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) continue;
    while (words >> name) {
      if (IsLocalhostName(name)) continue;
      // The hosts line alone is not enough: the same name may also stand on another line, such as
      // one for ::1. The resolver's answer decides and is what gets returned.
      std::string resolved = LoopbackAddressOf(name);
      if (!resolved.empty()) return {name, resolved};
    }
  }
  // The last byte stays zero because gethostname need not terminate a name it cut short.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && *host && !IsLocalhostName(host)) {
    std::string resolved = LoopbackAddressOf(host);
    if (!resolved.empty()) return {host, resolved};
  }
  return {};
}

}  // namespace testsupport
