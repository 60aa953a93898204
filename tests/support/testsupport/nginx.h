// NginxServer: Debian's nginx (/usr/sbin/nginx) run as a real static file
// server for one folder on 127.0.0.1 and a free port, for tests that need a
// production HTTP server rather than our FaultServer.
//
// Everything nginx writes (configuration, pid, error and access logs, temp
// folders) lives in a private prefix folder; nothing under /var/log, /run or
// /var/lib is touched. Works as root (workers then run as the current user,
// so they can read the test's folders) and as a normal user. The constructor
// waits until nginx accepts connections; the destructor stops it (SIGTERM,
// then SIGKILL for the whole process group).
//
// Files are served as stored: no gzip, no directory listing, keep-alive on.
//
//   testsupport::TempDir dir;
//   dir.Write("objects/ab/abc", bytes);
//   testsupport::NginxServer nginx(dir.path());
//   ASSERT_TRUE(nginx.ok()) << nginx.error();
//   client.Get(nginx.URL("/objects/ab/abc"));
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

// A self-signed certificate and its key (PEM files) for a TLS test server.
// The certificate is its own CA, so a client that trusts `cert` accepts it.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
// Makes one with openssl in `dir`, valid for 127.0.0.1, ::1, "localhost"
// and the given extra DNS names. Returns false with `error` set on failure.
bool MakeTestCertificate(const std::filesystem::path& dir, const std::vector<std::string>& names,
                         TestCertificate* out, std::string* error);

struct NginxTls {
  TestCertificate certificate;
  bool http2 = false;  // offer HTTP/2 through ALPN
};

class NginxServer {
 public:
  // Starts nginx serving `root`. `extra_server_config` is inserted into the
  // server block as is (e.g. "location /x { return 503; }"). With `tls`,
  // it speaks HTTPS only and URL() starts with "https://".
  explicit NginxServer(const std::filesystem::path& root, std::string extra_server_config = "",
                       std::optional<NginxTls> tls = std::nullopt);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool ok() const { return port_ > 0; }
  // Why it did not start (with nginx's error log), when !ok().
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https with TLS).
  std::string URL(std::string_view path = "/") const;
  // Lines of the access log so far ("$request $status $connection"): the
  // request line, the status and nginx's connection serial number.
  // nginx writes a line just after it answers, so a test that has just had
  // its answer may wait for the lines with the second form.
  std::vector<std::string> AccessLog() const;
  std::vector<std::string> AccessLog(size_t at_least, std::chrono::milliseconds timeout) const;
  // One line per answered request of a second log: the path, the status,
  // the body bytes sent (a request cut off early logs what went out before)
  // and the Range header ("" when none). Written when the request ends.
  struct Sent {
    std::string uri;
    int status = 0;
    int64_t body_bytes = 0;
    std::string range;
  };
  std::vector<Sent> SentLog() const;
  const std::filesystem::path& prefix() const;

 private:
#if defined(_WIN32)
  // Under Wine nginx runs in the Linux test host (testsupport/host.h).
  std::shared_ptr<struct HostSession> host_;
  std::filesystem::path prefix_;
  bool tls_ = false;
#else
  bool StartOnce(const std::filesystem::path& root, const std::string& extra);

  std::optional<NginxTls> tls_;

  TempDir prefix_;
  Process process_;
#endif
  int port_ = 0;
  std::string error_;
};

}  // namespace testsupport
