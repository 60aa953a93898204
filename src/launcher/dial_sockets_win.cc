// Windows backend of launcher/dial_sockets.h: Winsock's getaddrinfo,
// non-blocking sockets and select. select rather than WSAPoll: before
// Windows 10 version 2004, WSAPoll never reports a connect that fails
// (refused), so such an address would hold the probe until its limit;
// select reports it in the exception set.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "launcher/dial_sockets.h"

namespace launcher::internal {
namespace {

bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

std::vector<Endpoint> ResolveTcp(const std::string& host, const std::string& port,
                                 bool numeric_only) {
  std::vector<Endpoint> out;
  if (!WinsockReady()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list) != 0) {
    return out;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Endpoint e;
    e.family = ai->ai_family;
    e.socktype = ai->ai_socktype;
    e.protocol = ai->ai_protocol;
    const auto* bytes = reinterpret_cast<const unsigned char*>(ai->ai_addr);
    e.address.assign(bytes, bytes + ai->ai_addrlen);
    out.push_back(std::move(e));
  }
  freeaddrinfo(list);
  return out;
}

ConnectStart StartConnect(const Endpoint& e, Socket* out) {
  if (!WinsockReady()) return ConnectStart::kFailed;
  // Not inherited by programs the launcher starts.
  SOCKET s = WSASocketW(e.family, e.socktype, e.protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return ConnectStart::kFailed;
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    closesocket(s);
    return ConnectStart::kFailed;
  }
  if (connect(s, reinterpret_cast<const sockaddr*>(e.address.data()),
              static_cast<int>(e.address.size())) == 0) {
    closesocket(s);
    return ConnectStart::kConnected;
  }
  if (WSAGetLastError() != WSAEWOULDBLOCK) {
    closesocket(s);
    return ConnectStart::kFailed;
  }
  *out = static_cast<Socket>(s);
  return ConnectStart::kPending;
}

bool WaitForConnects(const std::vector<Socket>& pending, std::chrono::milliseconds limit,
                     std::vector<bool>* finished) {
  // The caller waits for at most 16 sockets; an fd_set holds 64.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (Socket s : pending) {
    FD_SET(static_cast<SOCKET>(s), &writable);
    FD_SET(static_cast<SOCKET>(s), &failed);
  }
  timeval tv{};
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
  if (select(0, nullptr, &writable, &failed, &tv) <= 0) return false;
  finished->assign(pending.size(), false);
  for (size_t i = 0; i < pending.size(); ++i) {
    const SOCKET s = static_cast<SOCKET>(pending[i]);
    (*finished)[i] = FD_ISSET(s, &writable) || FD_ISSET(s, &failed);
  }
  return true;
}

bool Connected(Socket s) {
  int err = 0;
  int len = sizeof err;
  return getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err),
                    &len) == 0 &&
         err == 0;
}

void CloseSocket(Socket s) { closesocket(static_cast<SOCKET>(s)); }

}  // namespace launcher::internal
