// NginxServer of testsupport/nginx.h.
#include "testsupport/nginx.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/ports.h"

namespace testsupport {

const std::filesystem::path& NginxServer::prefix() const { return prefix_.path(); }

// Sets *out only on success and *error only on failure, so a caller can keep old values across a
// failed call.
bool MakeTestCertificate(const std::filesystem::path& dir, const std::vector<std::string>& names,
                         TestCertificate* out, std::string* error) {
  // Clients compare the host they dialled with these entries, so both loopback addresses and
  // localhost are listed. With names {"a.test"} the value ends in ",DNS:localhost,DNS:a.test".
  std::string san = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& n : names) san += ",DNS:" + n;
  TestCertificate c{dir / "test-cert.pem", dir / "test-key.pem"};
  // -nodes leaves the key unencrypted, so nginx can load it without a passphrase. CA:TRUE lets a
  // client take this self-signed certificate as its own trust root.
  CommandResult r = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                "/CN=quillfen test server", "-addext", san, "-addext",
                                "basicConstraints=critical,CA:TRUE", "-keyout", c.key.string(),
                                "-out", c.cert.string()});
  if (r.exit_code != 0) {
    *error = "openssl req failed: " + r.error + r.err;
    return false;
  }
  *out = c;
  return true;
}

NginxServer::NginxServer(const std::filesystem::path& root, std::string extra,
                         std::optional<NginxTls> tls)
    : tls_(std::move(tls)) {
  // The free port may be taken by someone else before nginx binds it; try a
  // few ports before giving up.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    // nginx resolves a relative root against its -p prefix, not the test's working directory, so
    // the path is made absolute here.
    if (StartOnce(std::filesystem::absolute(root), extra)) break;
  }
}

// Stop runs before the members are destroyed, so nginx and its workers are gone before prefix_
// goes away.
NginxServer::~NginxServer() { process_.Stop(SIGTERM, std::chrono::milliseconds(5000)); }

std::string NginxServer::URL(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
         std::string(path);
}

// A log that does not exist yet gives an empty list, not an error.
std::vector<std::string> NginxServer::AccessLog() const {
  std::vector<std::string> lines;
  std::ifstream in(prefix_ / "access.log");
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// nginx logs a request when it has finished with it, so a client can hold the full response before
// the line appears. This polls until at_least lines are there. At the deadline it returns the
// shorter list, so the caller must check the size.
std::vector<std::string> NginxServer::AccessLog(size_t at_least,
                                                std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::string> lines = AccessLog();
    if (lines.size() >= at_least || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool NginxServer::StartOnce(const std::filesystem::path& root, const std::string& extra) {
  int port = FreePort();
  if (port <= 0) {
    error_ = "no free port";
    return false;
  }
  const std::filesystem::path& p = prefix_.path();
  std::error_code ec;
  for (const char* d : {"tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"}) {
    std::filesystem::create_directories(p / d, ec);
  }
  // Both files may be left from an earlier try. An old error.log would mix into this try's error_,
  // and an old nginx.pid would make started() true before this nginx has bound its port.
  std::filesystem::remove(p / "error.log", ec);
  std::filesystem::remove(p / "nginx.pid", ec);
  std::string user;
  if (geteuid() == 0) {
    // As root nginx would switch its workers to "nobody", who cannot read a
    // test's private folders.
    passwd* pw = getpwuid(geteuid());
    // The group is named too, because nginx otherwise looks for a group with the same name as the
    // user.
    group* gr = getgrgid(getegid());
    user = "user " + std::string(pw ? pw->pw_name : "root") + " " +
           std::string(gr ? gr->gr_name : "root") + ";\n";
  }
  // Both access_log directives apply to each request: access.log feeds AccessLog, and sent.log
  // feeds SentLog, which depends on the field order of quillfen_sent.
  std::ostringstream conf;
  conf << user << "worker_processes 1;\n"
       << "error_log " << (p / "error.log").string() << " warn;\n"
       << "pid " << (p / "nginx.pid").string() << ";\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  default_type application/octet-stream;\n"
       << "  log_format quillfen '$request $status $connection';\n"
       << "  access_log " << (p / "access.log").string() << " quillfen;\n"
       << "  log_format quillfen_sent '$uri $status $body_bytes_sent $http_range';\n"
       << "  access_log " << (p / "sent.log").string() << " quillfen_sent;\n"
       << "  client_body_temp_path " << (p / "tmp/body").string() << ";\n"
       << "  proxy_temp_path " << (p / "tmp/proxy").string() << ";\n"
       << "  fastcgi_temp_path " << (p / "tmp/fastcgi").string() << ";\n"
       << "  uwsgi_temp_path " << (p / "tmp/uwsgi").string() << ";\n"
       << "  scgi_temp_path " << (p / "tmp/scgi").string() << ";\n"
       << "  sendfile on;\n"
       << "  gzip off;\n"
       << "  keepalive_timeout 65;\n"
       << "  keepalive_requests 100000;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port << (tls_ ? " ssl" : "")
       << (tls_ && tls_->http2 ? " http2" : "") << ";\n";
  if (tls_) {
    conf << "    ssl_certificate " << tls_->certificate.cert.string() << ";\n"
         << "    ssl_certificate_key " << tls_->certificate.key.string() << ";\n";
  }
  // extra lands inside the server block, so it may hold location blocks or any directive valid
  // there.
  conf
       << "    server_name _;\n"
       << "    root " << root.string() << ";\n"
       << "    autoindex off;\n"
       << "    " << extra << "\n"
       << "  }\n"
       << "}\n";
  std::filesystem::path conf_path = p / "nginx.conf";
  {
    // The inner scope closes and flushes the file before nginx reads it.
    std::ofstream out(conf_path);
    out << conf.str();
  }
  std::string spawn_error;
  // With "daemon off" the spawned pid stays the nginx master, which process_ signals and waits
  // for. -e sends errors from before the config is read to the same error.log.
  if (!process_.Start({"/usr/sbin/nginx", "-p", p.string() + "/", "-e", (p / "error.log").string(),
                       "-c", conf_path.string(), "-g", "daemon off;"},
                      p / "stdout.log", {}, &spawn_error)) {
    error_ = spawn_error;
    return false;
  }
  // nginx writes its pid file only after it has bound the port, so the pid
  // file tells its own listener apart from someone else's on the same port.
  auto started = [&] {
    std::error_code exists_ec;
    return std::filesystem::exists(p / "nginx.pid", exists_ec) && process_.running();
  };
  // The loop also ends when nginx exits, so a failed bind is noticed at once rather than after ten
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!started() && process_.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (started() &&
      WaitForPort(port, std::chrono::milliseconds(10000), [this] { return process_.running(); })) {
    port_ = port;
    error_.clear();
    return true;
  }
  // Stopping first lets the last messages reach the logs read below, and leaves process_ free for
  // the next try.
  process_.Stop(SIGTERM, std::chrono::milliseconds(2000));
  std::ifstream log(p / "error.log");
  std::ostringstream text;
  text << log.rdbuf();
  std::ifstream out(p / "stdout.log");
  text << out.rdbuf();
  error_ = "nginx did not start on port " + std::to_string(port) + ": " + text.str();
  return false;
}

}  // namespace testsupport
