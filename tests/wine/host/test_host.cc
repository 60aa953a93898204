// quillfen-test-host: runs the test servers for the Windows tests, which run
// under Wine and cannot start Linux programs of their own. It listens on
// 127.0.0.1 and a free port (written to the --port-file once it listens),
// and serves each connection on a thread of its own: a connection starts
// one FaultServer, nginx or tinyproxy and then drives it, or asks one
// question (a certificate, the loopback alias, a command's output). A server
// ends with its connection, so a test that crashes leaves nothing behind.
// The messages are those of testsupport/host_protocol.h.
//
// The host ends on SIGTERM or after --idle-seconds without any connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "testsupport/fault_server.h"
#include "testsupport/host_protocol.h"
#include "testsupport/nginx.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/proxy.h"

namespace testsupport::host {
namespace {

using std::chrono::milliseconds;

// Raised before a connection's thread starts and lowered as the last step of Serve, after its
// servers are gone. Main can therefore read zero as "no servers left", which the size of g_fds
// would not tell, since Serve erases its entry there a little earlier.
std::atomic<int> g_sessions{0};
std::atomic<bool> g_stop{false};
std::mutex g_fds_mu;
std::set<int> g_fds;  // connections being served

// Loops because a stream socket may return fewer bytes than asked: a 4-byte header can arrive as 1
// and then 3. False means an error or that the peer closed before n bytes came; the bytes read so
// far are then lost to the caller. With n of 0 it succeeds without touching buf.
bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE. After false, part
// of the data may already be sent, so the stream can't be used for another frame.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one frame: four length bytes, then that many bytes of CBOR. A closed connection, a length
// over the limit and bad CBOR all give nullopt, and Serve then ends the connection without an
// answer.
std::optional<Json> ReadMessage(int fd) {
  unsigned char four[4];
  if (!ReadAll(fd, four, 4)) return std::nullopt;
  uint32_t n = FrameLength(four);
  // Checked before the vector is made, so a wrong length can't cause a huge allocation.
  if (n > kMaxMessage) return std::nullopt;
  std::vector<std::uint8_t> cbor(n);
  if (!ReadAll(fd, cbor.data(), n)) return std::nullopt;
  // Strict parsing rejects bytes left over after the value. With exceptions off, a parse error
  // yields a discarded value, which the next line tests.
  Json j = Json::from_cbor(cbor, true, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

Json Lines(const std::vector<std::string>& lines) {
  // Made an array explicitly: a default Json is null and would stay null for an empty list.
  Json a = Json::array();
  for (const auto& l : lines) a.push_back(l);
  return a;
}

// What one connection has started.
struct Session {
  std::unique_ptr<FaultServer> fault;
  std::unique_ptr<NginxServer> nginx;
  std::unique_ptr<TinyProxy> proxy;

  Json Handle(const Json& m);
  // The exception reaches the client as a failure answer through Serve, and the connection stays
  // usable.
  FaultServer& Fault() {
    if (!fault) throw std::runtime_error("no fault server on this connection");
    return *fault;
  }
};

// Runs one request and returns its answer. Missing fields and wrong types make at() and get()
// throw, which Serve turns into a failure answer in the same way as an unknown op.
Json Session::Handle(const Json& m) {
  const std::string op = m.at("op").get<std::string>();
  // ---- starting a server
  if (op == "fault.start") {
    // A second start on the same connection builds the new server before the old one is destroyed,
    // so both exist for a moment.
    fault = std::make_unique<FaultServer>(m.value("address", std::string("127.0.0.1")));
    return {{"port", fault->port()}};
  }
  if (op == "nginx.start") {
    // Stays empty when the request has no "tls". When it has one, cert, key and http2 are all
    // required.
    std::optional<NginxTls> tls;
    if (m.contains("tls")) {
      const Json& t = m["tls"];
      tls = NginxTls{{t.at("cert").get<std::string>(), t.at("key").get<std::string>()},
                     t.at("http2").get<bool>()};
    }
    nginx = std::make_unique<NginxServer>(m.at("root").get<std::string>(),
                                          m.value("extra", std::string()), tls);
    return {{"port", nginx->port()}, {"error", nginx->error()},
            {"prefix", nginx->prefix().string()}};
  }
  if (op == "proxy.start") {
    proxy = std::make_unique<TinyProxy>();
    return {{"port", proxy->port()}, {"error", proxy->error()}};
  }
  // ---- the fault server
  if (op == "fault.put") {
    Fault().Put(m.at("path").get<std::string>(), BytesOf(m.at("bytes")),
                m.at("type").get<std::string>());
    return Json::object();
  }
  if (op == "fault.remove") {
    Fault().Remove(m.at("path").get<std::string>());
    return Json::object();
  }
  if (op == "fault.add") {
    Fault().AddFault(m.at("path").get<std::string>(), FaultFromJson(m.at("fault")));
    return Json::object();
  }
  if (op == "fault.clear") {
    if (m.contains("path")) {
      Fault().ClearFaults(m["path"].get<std::string>());
    } else {
      Fault().ClearFaults();
    }
    return Json::object();
  }
  if (op == "fault.release") {
    Fault().Release();
    return Json::object();
  }
  if (op == "fault.count") return {{"n", Fault().RequestCount(m.at("path").get<std::string>())}};
  if (op == "fault.requests") {
    auto list = m.contains("path") ? Fault().Requests(m["path"].get<std::string>())
                                   : Fault().Requests();
    Json a = Json::array();
    for (const auto& r : list) a.push_back(RequestToJson(r));
    return {{"requests", a}};
  }
  if (op == "fault.connections") return {{"n", Fault().ConnectionCount()}};
  if (op == "fault.open") return {{"n", Fault().OpenConnections()}};
  if (op == "fault.reset") {
    Fault().ResetCounts();
    return Json::object();
  }
  if (op == "fault.wait") {
    // Blocks this connection's thread: Serve reads the next message only after this answer is
    // sent, so a request that should take effect during the wait needs another connection.
    bool ok = Fault().WaitForRequests(m.at("path").get<std::string>(), m.at("n").get<int>(),
                                      milliseconds(m.at("ms").get<int64_t>()));
    return {{"ok", ok}};
  }
  if (op == "fault.stop") {
    Fault().Stop();
    return Json::object();
  }
  // ---- nginx and tinyproxy
  if (op == "nginx.log") {
    if (!nginx) throw std::runtime_error("no nginx on this connection");
    return {{"lines", Lines(nginx->AccessLog(m.at("at_least").get<size_t>(),
                                             milliseconds(m.at("ms").get<int64_t>())))}};
  }
  if (op == "proxy.forwarded") {
    if (!proxy) throw std::runtime_error("no tinyproxy on this connection");
    return {{"lines", Lines(proxy->ForwardedRequests())}};
  }
  if (op == "proxy.log") {
    if (!proxy) throw std::runtime_error("no tinyproxy on this connection");
    return {{"text", proxy->Log()}};
  }
  // ---- questions
  if (op == "certificate") {
    std::vector<std::string> names = m.at("names").get<std::vector<std::string>>();
    TestCertificate cert;
    std::string error;
    bool ok = MakeTestCertificate(m.at("dir").get<std::string>(), names, &cert, &error);
    return {{"ok", ok}, {"cert", cert.cert.string()}, {"key", cert.key.string()},
            {"error", error}};
  }
  if (op == "alias") {
    LoopbackName alias = LoopbackAlias();
    return {{"name", alias.name}, {"address", alias.address}};
  }
  if (op == "run") {
    CommandOptions o;
    // The object is kept in a variable: items() refers to it, and a
    // temporary would end before the loop runs.
    const Json env = m.value("env", Json::object());
    for (const auto& [k, v] : env.items()) {
      // A JSON null becomes an optional without a value, which is distinct from an empty string.
      o.env[k] = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
    }
    o.cwd = m.value("cwd", std::string());
    o.input = BytesOf(m.value("input", Json(std::string())));
    // The default is 120000 ms, two minutes. The int64_t type also decides what value() converts
    // the field to.
    o.timeout = milliseconds(m.value("timeout_ms", int64_t{120000}));
    CommandResult r = RunCommand(m.at("argv").get<std::vector<std::string>>(), o);
    return {{"exit_code", r.exit_code}, {"out", Bytes(r.out)}, {"err", Bytes(r.err)},
            {"error", r.error}, {"timed_out", r.timed_out}};
  }
  throw std::runtime_error("unknown request " + op);
}

void Serve(int fd) {
  {
    // The inner block makes the session's destructor run before the descriptor is closed and the
    // count lowered.
    Session session;
    while (auto m = ReadMessage(fd)) {
      Json answer;
      try {
        answer = session.Handle(*m);
      } catch (const std::exception& e) {
        answer = {{"failure", e.what()}};
      }
      if (!WriteAll(fd, Frame(answer))) break;
    }
  }  // the session's servers stop here
  {
    std::lock_guard lock(g_fds_mu);
    // Must come before close: once closed, the number can be given to a new connection, and a late
    // erase would remove that one's entry.
    g_fds.erase(fd);
  }
  close(fd);
  --g_sessions;
}

int Main(int argc, char** argv) {
  std::string port_file;
  int idle_seconds = 900;
  // Options are read in pairs, and a last one without its value is ignored. With "--port-file f
  // --idle-seconds", argc is 4, so i = 1 is read, i = 3 fails the test and the idle time stays
  // 900.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port-file") {
      port_file = argv[i + 1];
    } else if (a == "--idle-seconds") {
      idle_seconds = atoi(argv[i + 1]);
    }
  }
  if (port_file.empty()) {
    std::cerr << "usage: quillfen-test-host --port-file FILE [--idle-seconds N]\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  // The handler only sets an atomic flag. The loop in Main sees it after at most one poll timeout,
  // even if another thread took the signal.
  sa.sa_handler = [](int) { g_stop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  // SOCK_CLOEXEC keeps started programs from inheriting the listening socket and holding the port
  // open.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so bind picks a free one, and getsockname then writes it back
  // into addr.
  socklen_t len = sizeof addr;
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lfd, 64) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::cerr << "quillfen-test-host: cannot listen: " << strerror(errno) << "\n";
    return 1;
  }
  {
    std::string tmp = port_file + ".tmp";
    // The temporary stream is closed at the end of this statement, so the port is written out
    // before the rename. A reader waiting for port_file never finds it half written.
    std::ofstream(tmp) << ntohs(addr.sin_port) << "\n";
    std::filesystem::rename(tmp, port_file);
  }
  std::cerr << "quillfen-test-host: listening on 127.0.0.1:" << ntohs(addr.sin_port) << std::endl;

  auto last_active = std::chrono::steady_clock::now();
  while (!g_stop) {
    pollfd p{lfd, POLLIN, 0};
    // The 500 ms timeout lets the stop flag and the idle time be checked when nobody connects.
    int r = poll(&p, 1, 500);
    if (r > 0) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Counting and inserting come before the thread starts; otherwise a short connection could
        // finish first and leave a stale entry in g_fds.
        ++g_sessions;
        std::lock_guard lock(g_fds_mu);
        g_fds.insert(fd);
        std::thread([fd] { Serve(fd); }).detach();
      }
    }
    auto now = std::chrono::steady_clock::now();
    // Idle time runs from the end of the last session: a test that keeps its connection for 20
    // minutes is not cut off by a limit of 900 seconds.
    if (g_sessions > 0) last_active = now;
    if (now - last_active > std::chrono::seconds(idle_seconds)) {
      std::cerr << "quillfen-test-host: idle for " << idle_seconds << " s, ending\n";
      break;
    }
  }
  close(lfd);
  std::error_code ec;
  std::filesystem::remove(port_file, ec);
  // Connections still open are cut, so that their sessions stop their
  // servers (nginx and tinyproxy are child processes) before the end.
  {
    std::lock_guard lock(g_fds_mu);
    // shutdown wakes a thread blocked in read, which then sees the end of the stream, while the
    // descriptor stays Serve's to close. Under the lock, each number in the set still belongs to
    // its connection.
    for (int fd : g_fds) shutdown(fd, SHUT_RDWR);
  }
  // A session busy in a long request, such as a command with a two-minute timeout, notices the
  // shutdown only afterwards, so the wait is limited to 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_sessions > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Detached threads may still be running, so the process ends without destroying the globals they
  // use.
  _exit(0);
}

}  // namespace
}  // namespace testsupport::host

int main(int argc, char** argv) { return testsupport::host::Main(argc, argv); }
