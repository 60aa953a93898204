// The page server's sockets on Windows (Winsock 2).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>

#include "launcher/page_socket.h"

namespace launcher::pagenet {
namespace {

// Winsock must be started before the first socket is made. The first call does it, even if several
// threads arrive together, and later calls return the stored result.
bool Started() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

bool Prepare(SOCKET s) {
  u_long on = 1;
  // Failure here fails the whole preparation, because a blocking socket would stall the server's
  // loop; the inheritance setting below does not affect the result.
  if (ioctlsocket(s, FIONBIO, &on) != 0) return false;
  // Not inherited by the processes the launcher starts.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return true;
}

common::Error SocketError(const char* op, int err) {
  // Stays null if the system has no text for the code, and the message then falls back to the
  // number, such as "error 10048". Otherwise the system allocates the buffer, which must be
  // released with LocalFree.
  char* text = nullptr;
  FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = text != nullptr ? text : "error " + std::to_string(err);
  if (text != nullptr) LocalFree(text);
  // System messages usually end in a full stop and a line break, which would spoil a one-line
  // error.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return common::Error(std::string(op) + " tcp 127.0.0.1:0: " + message);
}

}  // namespace

common::Result<Listener> ListenLoopback(int backlog) {
  if (!Started()) return common::Fail(SocketError("socket", WSAGetLastError()));
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return common::Fail(SocketError("socket", WSAGetLastError()));
  // No other socket may bind the port, not even with SO_REUSEADDR.
  BOOL one = TRUE;
  // Has to be set before bind to take effect.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname replaces it in addr with the real port.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (!Prepare(s) || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s, backlog) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read before closesocket, which can replace the last error.
    int err = WSAGetLastError();
    closesocket(s);
    return common::Fail(SocketError("listen", err));
  }
  return Listener{static_cast<Socket>(s), ntohs(addr.sin_port)};
}

Socket Accept(Socket listener, std::uint32_t* peer) {
  sockaddr_in addr{};
  int len = sizeof addr;
  SOCKET s = accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&addr), &len);
  // Also the ordinary case of an empty queue, since the listener does not block; the caller stops
  // accepting until the next Wait.
  if (s == INVALID_SOCKET) return kNoSocket;
  if (!Prepare(s) || addr.sin_family != AF_INET) {
    closesocket(s);
    return kNoSocket;
  }
  // The head and the body go out in separate sends; without this the second could be held back
  // until the first is acknowledged.
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  *peer = ntohl(addr.sin_addr.s_addr);
  return static_cast<Socket>(s);
}

long Receive(Socket s, char* buf, std::size_t size) {
  // Winsock takes an int length. A size of 3221225472 would turn negative in the cast, so one call
  // asks for at most 1 << 30 bytes.
  int n = recv(static_cast<SOCKET>(s), buf, static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
  if (n > 0) return n;
  // An orderly end by the peer counts as -1, because 0 is kept for "nothing waiting".
  if (n == 0) return -1;
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

long Send(Socket s, const char* data, std::size_t size) {
  // A capped or partial send is no error: the count returned tells the caller where to go on.
  int n = send(static_cast<SOCKET>(s), data, static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

// Receiving stays possible, which the server needs while it lingers.
void ShutdownSend(Socket s) { shutdown(static_cast<SOCKET>(s), SD_SEND); }

void Close(Socket s) { closesocket(static_cast<SOCKET>(s)); }

void Wait(std::vector<Waiting>& sockets, int timeout_ms) {
  std::vector<WSAPOLLFD> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    fds[i].fd = static_cast<SOCKET>(sockets[i].socket);
    fds[i].events = static_cast<SHORT>((sockets[i].read ? POLLRDNORM : 0) |
                                       (sockets[i].write ? POLLWRNORM : 0));
  }
  int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  for (size_t i = 0; i < sockets.size(); ++i) {
    // WSAPoll sets error and hang-up flags unasked, and these count as ready too, so that the next
    // call on the socket meets the failure. On a timeout or a failed poll n is not above 0, and
    // marks from an earlier round are cleared.
    sockets[i].ready = n > 0 && fds[i].revents != 0;
  }
}

}  // namespace launcher::pagenet
