// The page server's sockets on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "launcher/page_socket.h"

namespace launcher::pagenet {
namespace {

// The present flags are read first so that adding O_NONBLOCK keeps them. A blocking socket would
// stall the server's single loop, and without FD_CLOEXEC a started program would inherit the
// socket and could hold its port or connection open.
bool Prepare(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// The caller passes errno in as a value, since building the strings could change it.
common::Error SocketError(const char* op, int err) {
  return common::Error(std::string(op) + " tcp 127.0.0.1:0: " + std::strerror(err));
}

}  // namespace

common::Result<Listener> ListenLoopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return common::Fail(SocketError("socket", errno));
  // Neither SO_REUSEADDR nor SO_REUSEPORT: the port is not shared.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname then writes the chosen port back into addr.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!Prepare(fd) || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may overwrite errno. The chain above stops at its first failure,
    // so this is that step's error.
    int err = errno;
    ::close(fd);
    return common::Fail(SocketError("listen", err));
  }
  return Listener{fd, ntohs(addr.sin_port)};
}

Socket Accept(Socket listener, std::uint32_t* peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int fd;
  do {
    fd = ::accept(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoSocket;
  // A socket that cannot be prepared is reported like an empty queue, which ends the caller's
  // round of accepts; connections still queued make the next Wait report the listener again.
  if (!Prepare(fd) || addr.sin_family != AF_INET) {
    ::close(fd);
    return kNoSocket;
  }
  // Answers are written as a head and a body; neither should wait for the
  // other's acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  *peer = ntohl(addr.sin_addr.s_addr);
  return fd;
}

long Receive(Socket s, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(s, buf, size, 0);
    if (n > 0) return static_cast<long>(n);
    // The meanings are swapped against recv: its 0, the end of the stream, becomes -1, and
    // "nothing yet" becomes 0. The size must be above 0, or an open connection would look ended.
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

long Send(Socket s, const char* data, std::size_t size) {
#ifdef MSG_NOSIGNAL
  // Writing to a connection that the peer has closed would otherwise raise SIGPIPE, which by
  // default ends the process.
  const int flags = MSG_NOSIGNAL;
#else
  const int flags = 0;
#endif
  for (;;) {
    ssize_t n = ::send(s, data, size, flags);
    // May be less than size; the caller sends the rest later.
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void ShutdownSend(Socket s) { ::shutdown(s, SHUT_WR); }

void Close(Socket s) { ::close(s); }

void Wait(std::vector<Waiting>& sockets, int timeout_ms) {
  std::vector<pollfd> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    // Entries keep their positions, as the server matches results to connections by index.
    fds[i].fd = sockets[i].socket;
    fds[i].events =
        static_cast<short>((sockets[i].read ? POLLIN : 0) | (sockets[i].write ? POLLOUT : 0));
  }
  int n = ::poll(fds.data(), fds.size(), timeout_ms);
  for (size_t i = 0; i < sockets.size(); ++i) {
    // Errors and hang-ups are reported by poll even when not asked for, so they count as ready and
    // the next Receive or Send finds the failure. A timeout or an interrupted poll clears every
    // mark.
    sockets[i].ready = n > 0 && fds[i].revents != 0;
  }
}

}  // namespace launcher::pagenet
