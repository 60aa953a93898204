// TinyProxy: Debian's tinyproxy (/usr/bin/tinyproxy -d -c CONF) as a real
// HTTP proxy on 127.0.0.1 and a free port, allowing only 127.0.0.1, with its
// configuration, pid and log in a private temp folder. Tests point
// HTTP_PROXY at URL() and read ForwardedRequests() to see what went
// through it. The destructor stops it.
//
// Note for tests: clients never send requests for loopback hosts
// ("localhost", 127.0.0.0/8, ::1) through a proxy, so a test that wants a
// request to pass the proxy addresses the loopback server by another name
// (LoopbackAlias() in testsupport/ports.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

class TinyProxy {
 public:
  TinyProxy();
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", for HTTP_PROXY.
  std::string URL() const;
  // The request lines tinyproxy logged, in order, e.g.
  // "GET http://vm:1234/a HTTP/1.1".
  std::vector<std::string> ForwardedRequests() const;
  // The whole log so far.
  std::string Log() const;

 private:
#if defined(_WIN32)
  // Under Wine tinyproxy runs in the Linux test host (testsupport/host.h).
  std::shared_ptr<struct HostSession> host_;
#else
  bool StartOnce();
  // True once its log says it has bound its port, while it still runs.
  bool Started();

  TempDir dir_;
  Process process_;
#endif
  int port_ = 0;
  std::string error_;
};

}  // namespace testsupport
