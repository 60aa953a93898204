// Loopback networking helpers for tests: a free TCP port on 127.0.0.1, a
// wait until something accepts connections on a port, and a host name other
// than "localhost" that resolves to a loopback address (for tests that must
// reach a loopback server through a proxy, which loopback hosts bypass).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound with port 0 and
// released). Another process may take it before the caller binds it, so
// servers that start a separate program retry with a new port on failure.
int FreePort();

// Tries to connect to 127.0.0.1:port until it succeeds or `timeout` passes.
// `alive`, when given, is asked between tries; false ends the wait early
// (the server process died). Returns true when a connection succeeded.
bool WaitForPort(int port, std::chrono::milliseconds timeout,
                 const std::function<bool()>& alive = {});

// Connects to 127.0.0.1:port, sends `request` exactly as given and reads
// until the server closes the connection, or until nothing has arrived for
// `quiet`. Returns what arrived; a failed connect or send is a GoogleTest
// failure. For tests of how a server treats a client that breaks the rules.
std::string ExchangeRaw(int port, std::string_view request, std::chrono::seconds quiet);

// A host name that is not "localhost" (nor "localhost." or a subdomain of
// it) but resolves to a single loopback address here (127.0.0.1 on some
// machines, 127.0.1.1 for the host name on a stock Debian): the first such
// name in /etc/hosts, or this machine's host name. A server bound to
// `address` is reachable under `name`. Both empty when there is none.
struct LoopbackName {
  std::string name;
  std::string address;
  bool found() const { return !name.empty(); }
};
LoopbackName LoopbackAlias();

}  // namespace testsupport
