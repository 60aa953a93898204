// POSIX backend of launcher/dial_sockets.h: getaddrinfo, non-blocking
// sockets and poll.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/dial_sockets.h"

namespace launcher::internal {

std::vector<Endpoint> ResolveTcp(const std::string& host, const std::string& port,
                                 bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::vector<Endpoint> out;
  // Without AI_PASSIVE a null host stands for the loopback address, so ":5051" probes this
  // machine. A failed call leaves no list to free.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list) != 0) {
    return out;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Endpoint e;
    e.family = ai->ai_family;
    e.socktype = ai->ai_socktype;
    e.protocol = ai->ai_protocol;
    const auto* bytes = reinterpret_cast<const unsigned char*>(ai->ai_addr);
    // The bytes are copied because freeaddrinfo below releases the list they lie in.
    e.address.assign(bytes, bytes + ai->ai_addrlen);
    out.push_back(std::move(e));
  }
  freeaddrinfo(list);
  return out;
}

ConnectStart StartConnect(const Endpoint& e, Socket* out) {
  // Both flags are set as the socket is made: connect then does not wait, and programs the
  // launcher starts do not inherit the descriptor.
  int fd = socket(e.family, e.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, e.protocol);
  if (fd < 0) return ConnectStart::kFailed;
  if (connect(fd, reinterpret_cast<const sockaddr*>(e.address.data()),
              static_cast<socklen_t>(e.address.size())) == 0) {
    close(fd);
    return ConnectStart::kConnected;
  }
  // EINPROGRESS is the normal answer of a non-blocking connect that needs time; any other error is
  // final for this address.
  if (errno != EINPROGRESS) {
    close(fd);
    return ConnectStart::kFailed;
  }
  *out = fd;
  return ConnectStart::kPending;
}

bool WaitForConnects(const std::vector<Socket>& pending, std::chrono::milliseconds limit,
                     std::vector<bool>* finished) {
  std::vector<pollfd> fds;
  for (Socket s : pending) fds.push_back(pollfd{static_cast<int>(s), POLLOUT, 0});
  int n;
  do {
    n = poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  finished->assign(pending.size(), false);
  // poll reports POLLERR and POLLHUP without being asked, so any event counts as finished, a
  // refused connect included.
  for (size_t i = 0; i < fds.size(); ++i) (*finished)[i] = fds[i].revents != 0;
  return true;
}

bool Connected(Socket s) {
  int err = 0;
  socklen_t len = sizeof err;
  // poll only tells that the attempt ended; SO_ERROR tells how, with 0 for a made connection.
  // Reading it clears the error, so ask once per socket.
  return getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

void CloseSocket(Socket s) { close(static_cast<int>(s)); }

}  // namespace launcher::internal
