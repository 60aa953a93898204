// FaultServer of testsupport/fault_server.h: a thread-per-connection
// HTTP/1.1 server on raw sockets. Sockets are non-blocking and every wait
// also watches the stop pipe, so Stop() ends reads, writes, stalls and slow
// transfers at once.
#include "testsupport/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/http_status.h"

namespace testsupport {

// One accepted client. AcceptLoop shares it between live_, where Stop() finds it, and the thread
// running Serve, which closes the descriptor and takes the entry out of live_ at its end.
struct FaultServer::Connection {
  int fd = -1;
  int id = 0;
};

namespace {

// The reason phrase the server sends: the standard one, also for the few
// statuses that only tests answer with.
std::string ReasonPhrase(int status) {
  switch (status) {
    case 204:
      return "No Content";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
  }
  // A status the shared table has no text for gets a made-up phrase, such as "Status 599", so the
  // status line is not left without one.
  const char* text = common::StatusText(status);
  return *text != '\0' ? text : "Status " + std::to_string(status);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// The path of a request target: origin form "/p?q" or absolute form
// "http://host/p?q".
std::string TargetPath(const std::string& target) {
  std::string t = target;
  size_t scheme = t.find("://");
  if (scheme != std::string::npos && t.find('/') > scheme) {
    size_t slash = t.find('/', scheme + 3);
    t = slash == std::string::npos ? "/" : t.substr(slash);
  }
  return t.substr(0, t.find('?'));
}

// Parses a request head (without the blank line). False when malformed.
bool ParseHead(std::string_view head, RecordedRequest* req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // Taking the last space leaves spaces inside the target as part of it. With a single space both
  // searches meet at the same place and the line is refused.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req->method = std::string(line.substr(0, sp1));
  req->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req->version = std::string(line.substr(sp2 + 1));
  req->path = TargetPath(req->target);
  // eol stands at the line end before the next field. When no further line end is found, the field
  // runs to the end of the head and the loop stops after it.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view field = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (field.empty()) continue;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    req->headers.emplace_back(std::string(field.substr(0, colon)), Trim(field.substr(colon + 1)));
  }
  return true;
}

}  // namespace

// ---- Server -----------------------------------------------------------------

FaultServer::FaultServer(std::string address) : address_(std::move(address)) {
  // The byte Stop() writes here is not read by anyone, so the pipe stays readable and wakes every
  // thread that polls it, now or later.
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "FaultServer: pipe: " << strerror(errno);
    return;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one, and getsockname below reads back which it
  // was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
    ADD_FAILURE() << "FaultServer: not an IPv4 address: " << address_;
    return;
  }
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 256) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "FaultServer: cannot listen on " << address_ << ": " << strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and port_ is set. After an early return there is no
  // thread, and Stop() checks for that before joining.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FaultServer::~FaultServer() {
  // The threads must have ended before the descriptors are closed, since they poll them until
  // then.
  Stop();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void FaultServer::Put(const std::string& path, std::string bytes, std::string content_type) {
  std::lock_guard lock(mu_);
  files_[path] = File{std::move(bytes), std::move(content_type)};
}

void FaultServer::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  files_.erase(path);
}

void FaultServer::AddFault(const std::string& path, Fault fault) {
  std::lock_guard lock(mu_);
  // Rules for a path queue up: Status(503, 2) followed by Drop(1) gives two 503 answers, one
  // dropped connection, then normal service. A count of 0 is left out because Answer counts down
  // only positive values and would keep applying it.
  if (fault.times != 0) faults_[path].push_back(std::move(fault));
}

void FaultServer::ClearFaults(const std::string& path) {
  std::lock_guard lock(mu_);
  // Requests that have already taken their copy of a rule carry on with it.
  faults_.erase(path);
}

void FaultServer::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FaultServer::Release() {
  std::lock_guard lock(mu_);
  // A counter rather than a flag: stalls under way see it change and end, while later requests
  // remember the new value and wait for the next Release().
  ++release_generation_;
  cv_.notify_all();
}

int FaultServer::RequestCount(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<RecordedRequest> FaultServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FaultServer::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int FaultServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int FaultServer::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_connections_;
}

void FaultServer::ResetCounts() {
  std::lock_guard lock(mu_);
  counts_.clear();
  requests_.clear();
  // open_connections_ is kept, because the connections still open will count it down when they
  // end.
  connections_ = 0;
}

bool FaultServer::WaitForRequests(const std::string& path, int n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts run from the start or the last ResetCounts(), so n is a total, not a number of further
  // requests. Stopping ends the wait early and gives false even if the count was reached.
  return cv_.wait_for(lock, timeout, [&] {
    auto it = counts_.find(path);
    return stopping_ || (it != counts_.end() && it->second >= n);
  }) && !stopping_;
}

void FaultServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  if (stop_pipe_[1] >= 0) {
    char c = 1;
    (void)!write(stop_pipe_[1], &c, 1);
  }
  // Joined before the threads are collected, so that no new connection thread can be added after
  // the swap below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Only shut down here, as Serve does the closing. Both happen under mu_, so a descriptor found
    // in live_ is still open.
    for (auto& c : live_) shutdown(c->fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without the lock, because Serve needs mu_ for its last steps.
  for (auto& t : threads) t.join();
}

void FaultServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The client may have gone between poll and accept4. The listening socket does not block, so
    // the loop simply goes back to polling.
    if (fd < 0) continue;
    int one = 1;
    // Sends small pieces at once instead of gathering them, so that slow transfers and cuts reach
    // the client as they are written.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    std::lock_guard lock(mu_);
    // Stop() may have set the flag since the poll. Such a connection is closed here, uncounted and
    // without a thread.
    if (stopping_) {
      close(fd);
      return;
    }
    conn->id = ++connections_;
    ++open_connections_;
    live_.push_back(conn);
    // A finished thread stays in threads_ until Stop() joins it.
    threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

void FaultServer::Serve(std::shared_ptr<Connection> conn) {
  // Kept across requests: bytes that arrive behind one request are the start of the next.
  std::string buffer;
  bool keep_going = true;
  while (keep_going) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Checked only while the blank line is missing, so a head that is completed by the last
      // chunk read is accepted even if it is somewhat longer.
      if (buffer.size() > 65536) {
        SendAll(conn->fd,
                "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
        keep_going = false;
        break;
      }
      pollfd fds[2] = {{conn->fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      // After an interrupted poll the code goes on to recv, which does not block and at worst
      // reports EAGAIN, so the loop comes round again.
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        keep_going = false;
        break;
      }
      if (fds[1].revents) {
        keep_going = false;
        break;
      }
      char chunk[16384];
      ssize_t n = recv(conn->fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        keep_going = false;
        break;
      }
    }
    if (!keep_going) break;
    RecordedRequest req;
    req.connection = conn->id;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    if (!ParseHead(head, &req)) {
      SendAll(conn->fd,
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    // A request body (never sent by our clients) is read and dropped.
    if (auto cl = req.Header("Content-Length")) {
      size_t want = std::strtoull(cl->c_str(), nullptr, 10);
      while (buffer.size() < want) {
        pollfd fds[2] = {{conn->fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents) break;
        char chunk[16384];
        ssize_t n = recv(conn->fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      // Bytes past the body belong to the next request. A body that broke off is shorter than
      // announced, hence the minimum.
      buffer.erase(0, std::min(want, buffer.size()));
    }
    bool client_close =
        Lower(req.Header("Connection").value_or("")) == "close" || req.version == "HTTP/1.0";
    // Answer returns false both when sending failed and when the rule wants the connection closed;
    // either way the loop ends.
    keep_going = Answer(*conn, req, client_close) && !client_close;
  }
  std::lock_guard lock(mu_);
  // Closing and removing from live_ happen under one lock, so Stop() cannot shut down a number
  // that the system has since given to another socket.
  shutdown(conn->fd, SHUT_RDWR);
  close(conn->fd);
  live_.erase(std::remove(live_.begin(), live_.end(), conn), live_.end());
  --open_connections_;
}

bool FaultServer::Answer(Connection& conn, const RecordedRequest& req, bool client_close) {
  Fault rule;
  std::optional<File> file;
  // A stall until released waits for a Release() after the moment a test
  // can see the request (its count) or the first bytes of the body, so the
  // generation is taken before either becomes visible: a Release() that
  // follows what the test saw always ends the stall.
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = release_generation_;
    auto it = faults_.find(req.path);
    if (it != faults_.end() && !it->second.empty()) {
      Fault& f = it->second.front();
      // The rule is copied before the count goes down, because the last use erases the entry f
      // refers to. Negative counts are not reduced, so such a rule stays until cleared.
      rule = f;
      if (f.times > 0 && --f.times == 0) it->second.erase(it->second.begin());
    }
    auto fit = files_.find(req.path);
    // Also a copy, so a Put() or Remove() during a slow transfer does not touch the answer under
    // way.
    if (fit != files_.end()) file = fit->second;
    // Done before any drop or stall, so WaitForRequests can return while the request is still
    // being held.
    ++counts_[req.path];
    requests_.push_back(req);
    cv_.notify_all();
  }
  if (rule.drop) return false;
  // Waiting for a release belongs here only if no body offset is set; otherwise the same flag acts
  // at the stall in the body below.
  if (rule.stall_before_headers.count() > 0 || (rule.stall_until_released && !rule.stall_after)) {
    if (!Stall(conn.fd, rule.stall_before_headers,
               rule.stall_until_released && !rule.stall_after, generation)) {
      return false;
    }
  }

  // Sent as written, ahead of the real status line, so the rule has to supply complete response
  // heads with their blank lines.
  if (!rule.interim.empty() && !SendAll(conn.fd, rule.interim)) return false;
  int status = rule.status != 0 ? rule.status : (file ? 200 : 404);
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  // A body in the rule wins over the stored file, and goes out as plain text.
  if (!rule.body.empty()) {
    body = rule.body;
  } else if (status == 200 && file) {
    body = file->bytes;
    content_type = file->content_type;
  } else {
    body = std::to_string(status) + " " + ReasonPhrase(status) + "\n";
  }
  int64_t announced = rule.content_length.value_or(static_cast<int64_t>(body.size()));
  // 5000 bytes become a chunk headed "1000" (4096 in hex), one headed "388" (904), and the closing
  // "0". The encoded text replaces the body, so cut and stall offsets count the chunk framing too.
  if (rule.chunked) {
    std::string wire;
    for (size_t at = 0; at < body.size(); at += 4096) {
      size_t n = std::min<size_t>(4096, body.size() - at);
      char size_line[32];
      snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      wire += size_line;
      wire.append(body, at, n);
      wire += "\r\n";
    }
    wire += "0\r\n\r\n";
    body = std::move(wire);
    announced = static_cast<int64_t>(body.size());
  }
  // In these cases the client could not tell where a following answer begins, so the connection is
  // not used again.
  bool close_after = client_close || rule.close_delimited || rule.endless || rule.cut_after ||
                     !rule.extra_body.empty() || announced != static_cast<int64_t>(body.size());

  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     (rule.reason.empty() ? ReasonPhrase(status) : rule.reason) + "\r\n";
  head += "Content-Type: " + content_type + "\r\n";
  if (rule.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!rule.close_delimited && !rule.endless) {
    head += "Content-Length: " + std::to_string(announced) + "\r\n";
  }
  if (!rule.location.empty()) head += "Location: " + rule.location + "\r\n";
  for (const auto& [k, v] : rule.headers) head += k + ": " + v + "\r\n";
  if (close_after) head += "Connection: close\r\n";
  head += "\r\n";
  if (!SendAll(conn.fd, head)) return false;
  // The headers still announce the length a GET would have. Body stalls, cuts and extra bytes do
  // not apply.
  if (req.method == "HEAD") return !close_after;

  int64_t size = static_cast<int64_t>(body.size());
  int64_t cut = rule.cut_after ? std::clamp<int64_t>(*rule.cut_after, 0, size) : size;
  int64_t sent = 0;
  if (rule.stall_after) {
    // Limited to the cut: with 1000 bytes, a cut at 300 and a stall at 500, 300 bytes go out, the
    // stall follows, nothing more is sent and the connection closes.
    int64_t first = std::clamp<int64_t>(*rule.stall_after, 0, cut);
    // The generation of the request's count: a Release() that came while
    // the headers were on their way ends this stall too.
    if (!SendBody(conn.fd, std::string_view(body).substr(0, first), rule.bytes_per_second)) {
      return false;
    }
    sent = first;
    if (!Stall(conn.fd, rule.stall_body, rule.stall_until_released, generation)) return false;
  }
  if (!SendBody(conn.fd, std::string_view(body).substr(sent, cut - sent), rule.bytes_per_second)) {
    return false;
  }
  if (rule.cut_after) return false;
  if (!rule.extra_body.empty() && !SendAll(conn.fd, rule.extra_body)) return false;
  if (rule.endless) {
    // Made of whole patterns so that they join up from block to block: a pattern of 3 bytes fills
    // 65538.
    std::string block;
    const std::string& unit = rule.endless_pattern.empty() ? std::string("0") : rule.endless_pattern;
    while (block.size() < 65536) block += unit;
    // Ends only when sending fails, which is when the client hangs up or the server stops.
    while (SendBody(conn.fd, block, rule.bytes_per_second)) {
    }
    return false;
  }
  // close_silently closes without having sent "Connection: close", so the client learns of it only
  // when it next uses the connection.
  return !close_after && !rule.close_silently;
}

bool FaultServer::Stall(int fd, std::chrono::milliseconds d, bool until_released,
                        uint64_t generation) {
  // Waits in short slices so that a client that hangs up meanwhile ends the
  // stall (and the connection) at once, as a real server would notice.
  auto deadline = std::chrono::steady_clock::now() + d;
  // Returns true when the stall ran its course, false when the server stops or the client has
  // gone. With until_released set, the duration d plays no part.
  std::unique_lock lock(mu_);
  const uint64_t gen = generation;
  for (;;) {
    if (stopping_) return false;
    if (until_released ? release_generation_ != gen
                       : std::chrono::steady_clock::now() >= deadline) {
      return true;
    }
    // The wait gives up mu_, so other connections and Release() can go on. A notify cuts the slice
    // short, and the conditions are then tested again.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
    if (fd >= 0) {
      // Asks only about a hang-up, so further bytes from the client do not end the stall.
      pollfd p{fd, POLLRDHUP, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    }
  }
}

bool FaultServer::Pause(int fd, std::chrono::milliseconds d) { return Stall(fd, d, false, 0); }

bool FaultServer::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the whole test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // Reached when the socket's buffer is full: waits for room, a hang-up or Stop(). True at the
    // end means the system took the bytes, not that the client has read them.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents) return false;
    if (fds[0].revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

bool FaultServer::SendBody(int fd, std::string_view data, int64_t bytes_per_second) {
  if (bytes_per_second <= 0) return SendAll(fd, data);
  // Slices every 50 ms give a steady rate that cancellation tests can cut
  // into at any point.
  size_t slice = static_cast<size_t>(std::max<int64_t>(1, bytes_per_second / 20));
  while (!data.empty()) {
    size_t n = std::min(slice, data.size());
    if (!SendAll(fd, data.substr(0, n))) return false;
    data.remove_prefix(n);
    // No pause after the last slice, so a body that fits into one slice goes out without delay.
    if (!data.empty() && !Pause(fd, std::chrono::milliseconds(50))) return false;
  }
  return true;
}

}  // namespace testsupport
