// TinyProxy of testsupport/proxy.h.
#include "testsupport/proxy.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "testsupport/ports.h"

namespace testsupport {

TinyProxy::TinyProxy() {
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    if (StartOnce()) break;
  }
}

TinyProxy::~TinyProxy() { process_.Stop(SIGTERM, std::chrono::milliseconds(5000)); }

std::string TinyProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Reads the log as it stands at this moment; a missing file gives "".
std::string TinyProxy::Log() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> TinyProxy::ForwardedRequests() const {
  // Log lines look like:
  // INFO      Dec 21 09:30:00.123 [42]: Request (file descriptor 6): GET http://h:1/a HTTP/1.1
  std::vector<std::string> out;
  std::istringstream log(Log());
  std::string line;
  const std::string marker = "Request (file descriptor ";
  while (std::getline(log, line)) {
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    size_t colon = line.find("): ", at);
    if (colon == std::string::npos) continue;
    out.push_back(line.substr(colon + 3));
  }
  return out;
}

// True when tinyproxy's log says it has bound its port and still runs:
// a connect alone could reach someone else who took the port meanwhile.
bool TinyProxy::Started() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const std::string needle = "Starting main loop. Accepting connections.";
  while (std::chrono::steady_clock::now() < deadline && process_.running()) {
    if (Log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool TinyProxy::StartOnce() {
  int port = FreePort();
  if (port <= 0) {
    error_ = "no free port";
    return false;
  }
  std::error_code ec;
  // A log left by an earlier try may already hold the line Started looks for, which would confirm
  // this proxy too soon.
  std::filesystem::remove(dir_ / "tinyproxy.log", ec);
  // Started and ForwardedRequests both search this log, so LogLevel must let their lines through.
  std::ostringstream conf;
  conf << "Port " << port << "\n"
       << "Listen 127.0.0.1\n"
       << "Timeout 60\n"
       << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n"
       << "LogLevel Info\n"
       << "PidFile \"" << (dir_ / "tinyproxy.pid").string() << "\"\n"
       << "MaxClients 100\n"
       << "Allow 127.0.0.1\n"
       << "DisableViaHeader Yes\n";
  std::filesystem::path conf_path = dir_ / "tinyproxy.conf";
  {
    std::ofstream out(conf_path);
    out << conf.str();
  }
  std::string spawn_error;
  // -d keeps tinyproxy in the foreground, so process_ holds the pid of the proxy itself.
  if (!process_.Start({"/usr/bin/tinyproxy", "-d", "-c", conf_path.string()}, dir_ / "stdout.log",
                      {}, &spawn_error)) {
    error_ = spawn_error;
    return false;
  }
  // The connect comes first and Started second, with its own five seconds; port_ is set only when
  // both agree.
  if (WaitForPort(port, std::chrono::milliseconds(10000), [this] { return process_.running(); }) &&
      Started()) {
    port_ = port;
    error_.clear();
    return true;
  }
  // Stopped before the logs are read, so that they are complete, and before the next try reuses
  // process_.
  process_.Stop(SIGTERM, std::chrono::milliseconds(2000));
  std::ifstream out(dir_ / "stdout.log");
  std::ostringstream text;
  text << out.rdbuf();
  error_ = "tinyproxy did not start on port " + std::to_string(port) + ": " + text.str() + Log();
  return false;
}

}  // namespace testsupport
