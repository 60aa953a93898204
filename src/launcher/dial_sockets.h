// The socket calls under the game-server probe (Dial and DialAny of
// launcher/platform.h), one backend per platform: dial_sockets_posix.cc
// (POSIX sockets and poll) and dial_sockets_win.cc (Winsock and select).
// The probe's rules (address forms, one time limit shared by the name
// lookup and the connects, every address tried at once, the first
// connection wins) are written once, in dial.cc, on top of these.
//
// Threads: every function may be called from any thread; a Socket belongs
// to the thread that opened it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace launcher::internal {

// The probe's own rule for the server's address (dial.cc): "host:port" or
// "[host]:port" into its parts. False when there is no port or the host
// holds a colon outside brackets.
bool SplitServerAddress(const std::string& address, std::string& host, std::string& port);

// ---- The backend ------------------------------------------------------------

// One address of a name, as the system's resolver gave it: the socket's
// family, type and protocol, and the socket address's bytes.
struct Endpoint {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::vector<unsigned char> address;
};

// The TCP addresses of `host` and `port` in the resolver's order (empty
// when the name does not resolve). With `numeric_only` the host must be an
// IP address and the port a number, and nothing is looked up. Blocks for as
// long as the resolver takes.
std::vector<Endpoint> ResolveTcp(const std::string& host, const std::string& port,
                                 bool numeric_only);

// An open socket (a descriptor, or a Winsock SOCKET).
using Socket = std::intptr_t;

enum class ConnectStart { kConnected, kPending, kFailed };

// Opens a non-blocking socket for `e` and starts connecting it. kConnected
// and kFailed leave nothing open; kPending leaves the socket in *out, to be
// watched with WaitForConnects and closed with CloseSocket.
ConnectStart StartConnect(const Endpoint& e, Socket* out);

// Waits up to `limit` until at least one of `pending` has finished
// connecting, one way or the other. finished[i] tells which; false when
// none finished in time or the wait itself failed.
bool WaitForConnects(const std::vector<Socket>& pending, std::chrono::milliseconds limit,
                     std::vector<bool>* finished);

// Whether a socket that WaitForConnects reported finished is connected.
bool Connected(Socket s);

void CloseSocket(Socket s);

}  // namespace launcher::internal
