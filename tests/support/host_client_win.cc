// The Windows side of the test host (testsupport/host.h): FaultServer,
// NginxServer and TinyProxy as handles to servers in quillfen-test-host,
// the certificate and loopback-name helpers through it, and the port
// helpers on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "testsupport/fault_server.h"
#include "testsupport/host.h"
#include "testsupport/host_protocol.h"
#include "testsupport/nginx.h"
#include "testsupport/ports.h"
#include "testsupport/proxy.h"

namespace testsupport {

using host::Json;
using std::chrono::milliseconds;

namespace {

// Runs WSAStartup once per process, however many sessions and port helpers ask for it. Each path
// that creates a socket here must come through this first.
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Wine's own path mapping, exported by its kernel32.
using ToUnix = char*(CDECL*)(LPCWSTR);
using ToDos = WCHAR*(CDECL*)(const char*);
// Gives null when kernel32 has no export of that name, as on Windows itself. Callers must test the
// pointer before using it.
template <class F>
F WineFunction(const char* name) {
  return reinterpret_cast<F>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

// Finds the host's port: QUILLFEN_TEST_HOST holds the number itself and wins over
// QUILLFEN_TEST_HOST_FILE, which names a file holding it. A result of 0 means no usable port, and
// HostSession then opens no connection.
int HostPort(std::string* error) {
  if (const char* port = getenv("QUILLFEN_TEST_HOST"); port && *port) return atoi(port);
  const char* file = getenv("QUILLFEN_TEST_HOST_FILE");
  if (!file || !*file) {
    *error = "no test host: QUILLFEN_TEST_HOST_FILE is not set (run the tests through CTest)";
    return 0;
  }
  std::ifstream in(WindowsPath(file));
  int port = 0;
  // A failed read leaves port at 0, so the error text and the returned 0 go together.
  if (!(in >> port)) *error = std::string("no test host: cannot read its port from ") + file;
  return port;
}

// send may take only part of the data, so the loop drops what was accepted and goes on with the
// rest. The 1 MiB cap per call keeps the length within an int.
bool SendAll(SOCKET s, std::string_view data) {
  while (!data.empty()) {
    int n = send(s, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Fills exactly n bytes or fails. recv returning 0 means the peer closed the connection, which
// counts as a failure because the bytes still expected can't arrive. With n at 0 it succeeds
// without touching the socket.
bool ReceiveAll(SOCKET s, char* buf, size_t n) {
  while (n > 0) {
    int got = recv(s, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// Wine's ntdll exports wine_get_version and that of Windows does not, so the presence of the
// export is the answer.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Turns a path of this process into the form the host understands. The path is made absolute
// first, since the host need not share this process's working directory. Without Wine's function,
// or when it returns null, the path is passed on as it stands.
std::string UnixPath(const std::filesystem::path& path) {
  static auto to_unix = WineFunction<ToUnix>("wine_get_unix_file_name");
  if (!to_unix) return path.string();
  char* p = to_unix(std::filesystem::absolute(path).wstring().c_str());
  if (!p) return path.string();
  std::string out = p;
  // Wine allocates the returned string on the process heap and leaves the caller to free it, so it
  // is copied first.
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

// The reverse of UnixPath, for paths that come from the host. It has the same fallback to the
// unchanged text and the same duty to free Wine's string.
std::filesystem::path WindowsPath(const std::string& unix_path) {
  static auto to_dos = WineFunction<ToDos>("wine_get_dos_file_name");
  if (!to_dos) return unix_path;
  WCHAR* p = to_dos(unix_path.c_str());
  if (!p) return unix_path;
  std::filesystem::path out(p);
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

// One TCP connection to the test host. Each server object holds its own through a shared_ptr,
// while Ask opens one for a single request. A session that could not connect is still a valid
// object: its socket is INVALID_SOCKET and the first Call reports why.
struct HostSession {
  SOCKET socket = INVALID_SOCKET;
  std::mutex mu;  // one request at a time
  std::string error;

  HostSession() {
    StartWinsock();
    int port = HostPort(&error);
    // Leaves the socket invalid, so Call reports the error HostPort set, or "not connected" if
    // there is none.
    if (port <= 0) return;
    socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    if (socket == INVALID_SOCKET ||
        connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error = "cannot reach the test host on port " + std::to_string(port);
      Close();
    }
  }
  ~HostSession() { Close(); }
  // Resetting the socket makes a second Close harmless and makes later Calls stop at their first
  // check.
  void Close() {
    if (socket != INVALID_SOCKET) closesocket(socket);
    socket = INVALID_SOCKET;
  }

  // Sends a request and returns the answer; a failure is a test failure
  // (and an empty answer).
  Json Call(const Json& request) {
    // Held from the request to the end of its answer. Answers carry no request number here, so two
    // threads interleaving on the socket could read each other's.
    std::lock_guard lock(mu);
    if (socket == INVALID_SOCKET) {
      ADD_FAILURE() << "test host: " << (error.empty() ? "not connected" : error) << " ("
                    << request.value("op", "") << ")";
      return Json::object();
    }
    unsigned char four[4];
    std::vector<std::uint8_t> cbor;
    if (SendAll(socket, host::Frame(request)) &&
        ReceiveAll(socket, reinterpret_cast<char*>(four), 4)) {
      // An answer is framed as four bytes that give the length, then that many bytes of CBOR.
      cbor.resize(host::FrameLength(four));
      if (ReceiveAll(socket, reinterpret_cast<char*>(cbor.data()), cbor.size())) {
        // The arguments ask for strict parsing, which rejects trailing bytes, and for a discarded
        // value in place of an exception.
        Json answer = Json::from_cbor(cbor, true, false);
        if (answer.is_discarded()) {
          ADD_FAILURE() << "test host: unreadable answer to " << request.value("op", "");
          return Json::object();
        }
        // The host reports its own failure in this field. The frame was read whole, so the
        // connection stays usable for the next request.
        if (answer.contains("failure")) {
          ADD_FAILURE() << "test host: " << answer["failure"].get<std::string>();
          return Json::object();
        }
        return answer;
      }
    }
    // Reached when a send or receive fell short. The position in the stream is then unknown, so
    // the session is closed for good and later Calls fail as "not connected".
    ADD_FAILURE() << "test host: connection lost during " << request.value("op", "");
    Close();
    return Json::object();
  }
};

namespace {

// A missing key gives the fallback. This is how the empty object from a failed Call becomes a
// plain default such as port 0 or count 0, with the test failure already recorded. A key that is
// present with an unsuitable type still throws.
template <class T>
T Get(const Json& j, const char* key, T fallback) {
  return j.contains(key) ? j[key].get<T>() : fallback;
}

std::vector<std::string> LinesOf(const Json& j) {
  return j.contains("lines") ? j["lines"].get<std::vector<std::string>>()
                             : std::vector<std::string>{};
}

// A one-question session.
Json Ask(const Json& request) { return HostSession().Call(request); }

}  // namespace

// ---- FaultServer ----------------------------------------------------------------

FaultServer::FaultServer(std::string address)
    : host_(std::make_shared<HostSession>()), address_(std::move(address)) {
  // The port stays 0 if the host could not be reached or gave none.
  port_ = Get(host_->Call({{"op", "fault.start"}, {"address", address_}}), "port", 0);
}

FaultServer::~FaultServer() { Stop(); }

void FaultServer::Put(const std::string& path, std::string bytes, std::string content_type) {
  host_->Call({{"op", "fault.put"}, {"path", path}, {"bytes", host::Bytes(bytes)},
               {"type", content_type}});
}
void FaultServer::Remove(const std::string& path) {
  host_->Call({{"op", "fault.remove"}, {"path", path}});
}
void FaultServer::AddFault(const std::string& path, Fault fault) {
  host_->Call({{"op", "fault.add"}, {"path", path}, {"fault", host::FaultToJson(fault)}});
}
void FaultServer::ClearFaults(const std::string& path) {
  host_->Call({{"op", "fault.clear"}, {"path", path}});
}
// Sends no path, which is what sets this request apart from the one that clears a single path's
// faults.
void FaultServer::ClearFaults() { host_->Call({{"op", "fault.clear"}}); }
void FaultServer::Release() { host_->Call({{"op", "fault.release"}}); }
int FaultServer::RequestCount(const std::string& path) const {
  return Get(host_->Call({{"op", "fault.count"}, {"path", path}}), "n", 0);
}
std::vector<RecordedRequest> FaultServer::Requests() const {
  std::vector<RecordedRequest> out;
  Json a = host_->Call({{"op", "fault.requests"}});
  // A failed Call has no "requests" field, so the loop runs over an empty array and the result is
  // empty.
  for (const auto& r : a.value("requests", Json::array())) out.push_back(host::RequestFromJson(r));
  return out;
}
std::vector<RecordedRequest> FaultServer::Requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  Json a = host_->Call({{"op", "fault.requests"}, {"path", path}});
  for (const auto& r : a.value("requests", Json::array())) out.push_back(host::RequestFromJson(r));
  return out;
}
int FaultServer::ConnectionCount() const {
  return Get(host_->Call({{"op", "fault.connections"}}), "n", 0);
}
int FaultServer::OpenConnections() const {
  return Get(host_->Call({{"op", "fault.open"}}), "n", 0);
}
void FaultServer::ResetCounts() { host_->Call({{"op", "fault.reset"}}); }
// The wait goes on in the host in short rounds: the session carries one
// call at a time, and a call from another thread (a Put, a Release) must not
// wait behind the whole of a long wait.
bool FaultServer::WaitForRequests(const std::string& path, int n,
                                  std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The clamp turns a passed deadline into a round of 0 ms. With a timeout of 120 ms, the rounds
    // are about 50, 50 and 20 ms if each runs its full length. A timeout of 0 still asks the host
    // once.
    const milliseconds round = std::clamp(left, milliseconds(0), milliseconds(50));
    if (Get(host_->Call({{"op", "fault.wait"}, {"path", path}, {"n", n}, {"ms", round.count()}}),
            "ok", false)) {
      return true;
    }
    // This round already covered all the time that was left, so another would run past the
    // deadline.
    if (left <= round) return false;
  }
}
// Does nothing when the session never connected or was lost, so the destructor adds no further
// test failure then. The session stays open afterwards, so an explicit Stop followed by the
// destructor sends the request twice.
void FaultServer::Stop() {
  if (host_ && host_->socket != INVALID_SOCKET) host_->Call({{"op", "fault.stop"}});
}

// ---- NginxServer and certificates -------------------------------------------------

bool MakeTestCertificate(const std::filesystem::path& dir, const std::vector<std::string>& names,
                         TestCertificate* out, std::string* error) {
  // The host works with Unix paths: the directory is converted on the way out, the two file names
  // on the way back.
  Json a = Ask({{"op", "certificate"}, {"dir", UnixPath(dir)}, {"names", names}});
  // A missing "ok" counts as a refusal, which also covers a lost connection. In that case only
  // error is written and out keeps its old value.
  if (!Get(a, "ok", false)) {
    *error = Get(a, "error", std::string("the test host made no certificate"));
    return false;
  }
  out->cert = WindowsPath(a["cert"].get<std::string>());
  out->key = WindowsPath(a["key"].get<std::string>());
  return true;
}

NginxServer::NginxServer(const std::filesystem::path& root, std::string extra_server_config,
                         std::optional<NginxTls> tls)
    : host_(std::make_shared<HostSession>()) {
  Json request = {{"op", "nginx.start"}, {"root", UnixPath(root)}, {"extra", extra_server_config}};
  // The "tls" field is present only when TLS was asked for.
  if (tls) {
    request["tls"] = {{"cert", UnixPath(tls->certificate.cert)},
                      {"key", UnixPath(tls->certificate.key)},
                      {"http2", tls->http2}};
  }
  Json a = host_->Call(request);
  port_ = Get(a, "port", 0);
  // An error sent by the host is kept as it is. Without one, the text depends on the port: empty
  // when the server has one, a general message when it does not.
  error_ = Get(a, "error", std::string(port_ > 0 ? "" : "nginx did not start in the test host"));
  if (a.contains("prefix")) prefix_ = WindowsPath(a["prefix"].get<std::string>());
  // Stays false when nginx did not start, so URL then gives an http address with port 0.
  tls_ = port_ > 0 && tls.has_value();
}

// Sends no stop request, unlike FaultServer. Letting go of the last reference to the session
// closes the connection.
NginxServer::~NginxServer() = default;

const std::filesystem::path& NginxServer::prefix() const { return prefix_; }

std::string NginxServer::URL(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::vector<std::string> NginxServer::AccessLog() const { return AccessLog(0, milliseconds(0)); }

// The count and the timeout go to the host in a single Call. Other calls on this session wait
// until its answer arrives, as there are no short rounds like those in WaitForRequests.
std::vector<std::string> NginxServer::AccessLog(size_t at_least,
                                                std::chrono::milliseconds timeout) const {
  return LinesOf(
      host_->Call({{"op", "nginx.log"}, {"at_least", at_least}, {"ms", timeout.count()}}));
}

// ---- TinyProxy --------------------------------------------------------------------

TinyProxy::TinyProxy() : host_(std::make_shared<HostSession>()) {
  Json a = host_->Call({{"op", "proxy.start"}});
  port_ = Get(a, "port", 0);
  error_ = Get(a, "error", std::string(port_ > 0 ? "" : "tinyproxy did not start in the test host"));
}

TinyProxy::~TinyProxy() = default;

std::string TinyProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TinyProxy::ForwardedRequests() const {
  return LinesOf(host_->Call({{"op", "proxy.forwarded"}}));
}

std::string TinyProxy::Log() const { return Get(host_->Call({{"op", "proxy.log"}}), "text", std::string()); }

// ---- Commands in the host -----------------------------------------------------------

CommandResult RunOnHost(const std::vector<std::string>& argv, const CommandOptions& options) {
  Json env = Json::object();
  // A variable without a value is sent as null, which keeps it distinct from one set to the empty
  // string.
  for (const auto& [k, v] : options.env) env[k] = v ? Json(*v) : Json(nullptr);
  Json a = Ask({{"op", "run"},
                {"argv", argv},
                {"env", env},
                {"cwd", options.cwd.empty() ? "" : UnixPath(options.cwd)},
                {"input", host::Bytes(options.input)},
                {"timeout_ms", options.timeout.count()}});
  CommandResult r;
  // The exit code marks a real answer. Without it Call has usually recorded the cause, and the
  // result carries only this error text. The fields below are read without fallbacks, so the host
  // must send them all.
  if (!a.contains("exit_code")) {
    r.error = "the test host did not run the command";
    return r;
  }
  r.exit_code = a["exit_code"].get<int>();
  r.out = host::BytesOf(a["out"]);
  r.err = host::BytesOf(a["err"]);
  r.error = a["error"].get<std::string>();
  r.timed_out = a["timed_out"].get<bool>();
  return r;
}

// ---- Ports (Winsock reaches the same loopback) ---------------------------------------

int FreePort() {
  StartWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  closesocket(s);
  return port;
}

// Tries to connect until it succeeds, the deadline passes or alive returns false. At least one
// attempt is made even with a zero timeout. An empty alive is not consulted.
bool WaitForPort(int port, std::chrono::milliseconds timeout, const std::function<bool()>& alive) {
  StartWinsock();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each attempt takes a new socket, since one whose connect failed is not fit for another try.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    bool ok = s != INVALID_SOCKET &&
              connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (s != INVALID_SOCKET) closesocket(s);
    if (ok) return true;
    if (alive && !alive()) return false;
    // The deadline is checked only between attempts, so a slow connect can run past it.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// The host reads the same /etc/hosts and resolves names the same way (Wine's
// name resolution is the system's).
LoopbackName LoopbackAlias() {
  // Both fields are empty strings if the host gives no answer.
  Json a = Ask({{"op", "alias"}});
  return {Get(a, "name", std::string()), Get(a, "address", std::string())};
}

}  // namespace testsupport
