// The page server's sockets: the few system socket calls it needs, behind
// one small interface, so that the server itself is the same code on every
// platform (page_socket_posix.cc, page_socket_win.cc). Every socket handed
// out here is non-blocking; nothing here ever waits except Wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"

namespace launcher::pagenet {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
#else
using Socket = int;
#endif
inline constexpr Socket kNoSocket = static_cast<Socket>(-1);

struct Listener {
  Socket socket = kNoSocket;
  int port = 0;
};

// Listens on TCP 127.0.0.1 at a port that the system picks, with room for
// `backlog` connections not yet accepted. The port is the listener's alone:
// no other socket can bind it while the listener lives.
common::Result<Listener> ListenLoopback(int backlog);

// Takes one waiting connection; kNoSocket when none is waiting (or taking
// it failed). `peer` receives the client's IPv4 address in host order.
Socket Accept(Socket listener, std::uint32_t* peer);

// Bytes read (more than 0); 0 when nothing is waiting; -1 when the peer has
// ended the connection or it failed.
long Receive(Socket s, char* buf, std::size_t size);

// Bytes written (0 when the send buffer is full); -1 when the connection
// failed.
long Send(Socket s, const char* data, std::size_t size);

// Ends the sending side: the peer reads the end of the stream after what
// was sent.
void ShutdownSend(Socket s);

void Close(Socket s);

struct Waiting {
  Socket socket = kNoSocket;
  bool read = false;   // wake when it can be read, or has ended
  bool write = false;  // wake when it can be written
  bool ready = false;  // set by Wait: what was asked for, or a failure
};

// Waits until one of `sockets` is ready or `timeout_ms` milliseconds have
// passed (-1: no limit), and marks the ready ones.
void Wait(std::vector<Waiting>& sockets, int timeout_ms);

}  // namespace launcher::pagenet
