// FaultServer: an HTTP/1.1 file server on 127.0.0.1 (or another loopback
// address) and a free port that serves in-memory files by path and injects
// faults on request, for testing the HTTP client and everything that
// downloads through it.
//
// It is a small raw-socket server rather than a cpp-httplib one because some
// faults break the protocol on purpose (a body cut short of its announced
// Content-Length, more bytes than announced), which a conforming server
// library cannot produce. Normal answers use keep-alive; every accepted
// connection gets an id, so tests can see connection reuse.
//
// Files are served exactly as stored (a gzip object is served as its bytes,
// with no Content-Encoding). A path that has no file gets "404 Not Found".
// Only the path part of the request target is matched (the query is
// ignored); an absolute-form target ("http://host:port/path", as sent to a
// proxy) is matched by its path too.
//
// Faults are rules per path. A rule applies to the next `times` requests of
// that path (kAlways: to every request) and is then used up; when several
// rules are queued for a path the first unused one applies, so
// "503 twice, then serve" is AddFault(p, Fault::Status(503, 2)). A kAlways
// rule is never used up, so rules queued behind it never apply: call
// ClearFaults(p) before queuing a different one.
//
// Threads: one accept thread and one thread per connection, all owned by the
// server and joined by Stop() (called by the destructor). Every public
// method is thread-safe. Stop() also ends stalls and slow transfers at once.
//
//   testsupport::FaultServer server;
//   server.Put("/a.bin", "hello");
//   server.AddFault("/a.bin", testsupport::Fault::CutAfter(2, 1));
//   client.Get(server.URL("/a.bin"));  // first: 2 bytes then closed
//   EXPECT_EQ(server.RequestCount("/a.bin"), 1);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// One fault rule. Fields combine: e.g. a status with a slow rate, or a
// mid-body stall followed by a cut-off.
struct Fault {
  static constexpr int kAlways = -1;
  // Requests the rule applies to before it is used up; kAlways: no limit.
  int times = kAlways;

  // Answer this status instead of the file (0: serve the file). The body is
  // `body` (or a short text naming the status when empty).
  int status = 0;
  // Reason phrase sent after the code; empty: the standard phrase.
  std::string reason;
  std::string body;
  // Location header, for redirects (status 301/302/303/307/308).
  std::string location;
  // Extra response headers, sent as given.
  std::vector<std::pair<std::string, std::string>> headers;

  // Wait this long before sending anything, or until Release() when
  // `stall_until_released` is set.
  std::chrono::milliseconds stall_before_headers{0};
  // Stall after this many body bytes for `stall_body` (or until Release()
  // when `stall_until_released` is set).
  std::optional<int64_t> stall_after;
  std::chrono::milliseconds stall_body{0};
  bool stall_until_released = false;

  // Close the connection after this many body bytes; Content-Length still
  // announces the whole body.
  std::optional<int64_t> cut_after;
  // Sent after the whole body, beyond the announced Content-Length; the
  // connection is closed afterwards.
  std::string extra_body;
  // Announce this Content-Length instead of the real one (the body is sent
  // as it is, then the connection is closed when the two differ).
  std::optional<int64_t> content_length;
  // Omit Content-Length and end the body by closing the connection.
  bool close_delimited = false;
  // After the body (the file's bytes when `body` is empty), send copies of `endless_pattern` without end and without a
  // Content-Length, until the client hangs up or the server stops.
  bool endless = false;
  std::string endless_pattern = "0123456789abcdef";
  // Send the body with "Transfer-Encoding: chunked" in chunks of 4096
  // bytes. `cut_after` and `stall_after` then count bytes on the wire,
  // chunk framing included.
  bool chunked = false;
  // Send the body at about this many bytes per second (0: as fast as
  // possible).
  int64_t bytes_per_second = 0;
  // Close the connection without any answer.
  bool drop = false;
  // Close the connection after a complete answer without announcing it
  // ("Connection: close" is not sent), as a server whose keep-alive timer
  // ran out would: the client finds out only when it reuses the connection.
  bool close_silently = false;
  // Raw bytes sent before the response head, e.g. an interim answer
  // "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n".
  std::string interim;

  // Builders for the common rules.
  static Fault Status(int status, int times = kAlways);
  static Fault Redirect(std::string location, int times = kAlways, int status = 302);
  static Fault CutAfter(int64_t bytes, int times = kAlways);
  static Fault ExtraBytes(std::string extra, int times = kAlways);
  static Fault StallHeaders(std::chrono::milliseconds d, int times = kAlways);
  static Fault StallHeadersUntilReleased(int times = kAlways);
  static Fault StallBody(int64_t after_bytes, std::chrono::milliseconds d, int times = kAlways);
  static Fault StallBodyUntilReleased(int64_t after_bytes, int times = kAlways);
  static Fault Slow(int64_t bytes_per_second, int times = kAlways);
  static Fault Drop(int times = kAlways);
  // A 200 answer whose body never ends: `prefix` (the file, when empty) and
  // then `pattern` again and again.
  static Fault Endless(std::string prefix = "", std::string pattern = "0123456789abcdef",
                       int times = kAlways);
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;   // the request target as sent
  std::string path;     // its path, without query
  std::string version;  // "HTTP/1.1"
  // Header fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  int connection = 0;  // id of the connection that carried it (1, 2, ...)

  // The value of the first header named `name` (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
};

class FaultServer {
 public:
  // Starts listening on `address` (an IPv4 loopback address) with a free
  // port. A failure to start is a GoogleTest failure (port() is then 0).
  explicit FaultServer(std::string address = "127.0.0.1");
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://ADDRESS:PORT" followed by `path` (which should start with "/").
  std::string URL(std::string_view path = "/") const;
  // The same with another host name (e.g. a name that resolves to address()).
  std::string URLWithHost(std::string_view host, std::string_view path = "/") const;

  // Adds or replaces the file at `path`.
  void Put(const std::string& path, std::string bytes,
           std::string content_type = "application/octet-stream");
  void Remove(const std::string& path);

  // Queues a fault rule for `path` (which need not have a file).
  void AddFault(const std::string& path, Fault fault);
  // Drops every rule of `path`, or of every path.
  void ClearFaults(const std::string& path);
  void ClearFaults();
  // Ends every stall that waits for a release (current ones; later stalls
  // wait for the next release).
  void Release();

  // Requests received for `path` so far (by path, any method).
  int RequestCount(const std::string& path) const;
  // Every request so far, in order of arrival.
  std::vector<RecordedRequest> Requests() const;
  // Requests received for `path`.
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  // Connections accepted so far.
  int ConnectionCount() const;
  // Connections open right now.
  int OpenConnections() const;
  // Forgets recorded requests and counts (files and rules stay).
  void ResetCounts();

  // Waits until `path` has received at least `n` requests, or `timeout`
  // passed. Returns whether it did.
  bool WaitForRequests(const std::string& path, int n, std::chrono::milliseconds timeout) const;

  // Stops accepting, closes every connection and joins all threads.
  void Stop();

 private:
#if defined(_WIN32)
  // Under Wine the server runs in the Linux test host (testsupport/host.h);
  // this object drives it.
  std::shared_ptr<struct HostSession> host_;
  int port_ = 0;
  std::string address_;
#else
  struct File {
    std::string bytes;
    std::string content_type;
  };
  struct Connection;

  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> conn);
  // Answers one request; returns false when the connection must close.
  bool Answer(Connection& conn, const RecordedRequest& req, bool client_wants_close);
  // Waits for `d` or a release (when `until_released`); false when stopping
  // or when the client on `fd` hung up.
  bool Stall(int fd, std::chrono::milliseconds d, bool until_released, uint64_t generation);
  bool SendAll(int fd, std::string_view data);
  bool SendBody(int fd, std::string_view data, int64_t bytes_per_second);
  bool Pause(int fd, std::chrono::milliseconds d);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};  // readable once Stop() begins
  int port_ = 0;
  std::string address_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // releases, stop, new requests
  bool stopping_ = false;
  uint64_t release_generation_ = 0;
  std::map<std::string, File> files_;
  std::map<std::string, std::vector<Fault>> faults_;
  std::map<std::string, int> counts_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
  int open_connections_ = 0;
  std::vector<std::shared_ptr<Connection>> live_;

  std::thread accept_thread_;
  std::vector<std::thread> threads_;
#endif
};

}  // namespace testsupport
