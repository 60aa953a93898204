// The local page server: the page's files live in the executable and are
// served over HTTP on 127.0.0.1 under a path prefix drawn at random at every
// start, so that no other page can guess the address. Requests outside the
// prefix get 404, and requests that do not name this server's own address
// and port in their Host header get nothing of the page (a page on another
// site that renames its host to 127.0.0.1 cannot read ours).
//
// The server is its own small HTTP/1.1 implementation: GET and HEAD of
// in-memory files, keep-alive, no request bodies. One background thread
// runs one loop over non-blocking sockets (page_socket.h), so a client that
// sends slowly, or not at all, never holds anything but its own connection:
//   - a whole request header (at most kPageMaxHeaderBytes) must arrive
//     within kPageHeaderSeconds of the moment the connection began to wait
//     for it; a client that is too slow or too long is answered 408 or 431
//     and dropped;
//   - a peer holds at most kPageMaxConnectionsPerPeer connections and all
//     peers together kPageMaxConnections: a new connection beyond either
//     bound replaces the oldest one (preferably one that is only waiting),
//     so new requests, like the page's, are always taken.
// The thread runs until the process ends; the files are read-only, so no
// lock is needed.
#include "launcher/page_server.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <thread>

#include "common/limits.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "launcher/page_server.h"
#include "launcher/page_socket.h"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connection that has been answered for the last time may go on
// sending before it is closed; reading what it sends meanwhile lets it see
// the answer instead of a reset.
constexpr auto kLinger = std::chrono::seconds(1);

std::string ContentType(std::string_view path) {
  auto ext = [&](std::string_view e) { return path.ends_with(e); };
  if (ext(".html")) return "text/html; charset=utf-8";
  if (ext(".png")) return "image/png";
  if (ext(".jpg") || ext(".jpeg")) return "image/jpeg";
  if (ext(".css")) return "text/css; charset=utf-8";
  if (ext(".js")) return "text/javascript; charset=utf-8";
  if (ext(".svg")) return "image/svg+xml";
  if (ext(".json")) return "application/json";
  return "application/octet-stream";
}

const EmbeddedFile* Find(const std::vector<EmbeddedFile>& files, std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its %XX escapes decoded; false for a broken escape.
bool DecodePath(std::string_view raw, std::string* out) {
  out->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out->push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = HexDigit(raw[i + 1]), lo = HexDigit(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  return c > 32 && c < 127 &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// One request header, as far as the page server needs it.
struct Request {
  std::string method;
  std::string target;
  bool http10 = false;
  int hosts = 0;
  std::string host;
  bool close = false;     // "Connection: close"
  bool has_body = false;  // a Content-Length above 0, or a Transfer-Encoding
};

// Parses the header text (without its final empty line). False when it is
// not a well-formed HTTP/1.x request header.
bool ParseRequest(std::string_view text, Request* r) {
  size_t eol = text.find('\n');
  std::string_view line = text.substr(0, eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return false;
  }
  r->method = std::string(line.substr(0, sp1));
  r->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (r->method.empty() || r->target.empty()) return false;
  for (char c : r->method) {
    if (!IsTokenChar(c)) return false;
  }
  for (char c : r->target) {
    if (c <= 32 || c == 127) return false;
  }
  if (version == "HTTP/1.0") {
    r->http10 = true;
    r->close = true;
  } else if (version != "HTTP/1.1") {
    return false;
  }
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 1);
    eol = text.find('\n');
    line = text.substr(0, eol);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;  // also folded lines
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return false;
    }
    std::string_view value = TrimOws(line.substr(colon + 1));
    if (common::EqualFoldAscii(name, "Host")) {
      ++r->hosts;
      r->host = std::string(value);
    } else if (common::EqualFoldAscii(name, "Connection")) {
      for (std::string_view rest = value; !rest.empty();) {
        size_t comma = rest.find(',');
        if (common::EqualFoldAscii(TrimOws(rest.substr(0, comma)), "close")) r->close = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (common::EqualFoldAscii(name, "Transfer-Encoding")) {
      r->has_body = true;
    } else if (common::EqualFoldAscii(name, "Content-Length")) {
      if (value.empty() || value.find_first_not_of('0') != std::string_view::npos) {
        r->has_body = true;
      }
    }
  }
  return true;
}

struct Connection {
  enum class Phase { kWaiting, kWriting, kLingering };

  pagenet::Socket socket = pagenet::kNoSocket;
  std::uint32_t peer = 0;
  Phase phase = Phase::kWaiting;
  Clock::time_point since;  // when the current phase began
  std::string in;           // what has arrived of the next request header
  std::string head;         // the answer being written: head, then body
  std::string_view body;
  size_t sent = 0;
  bool close_after = false;
  bool done = false;  // to be removed
};

class Server {
 public:
  Server(pagenet::Listener listener, std::string prefix, const std::vector<EmbeddedFile>& files)
      : listener_(listener),
        prefix_(std::move(prefix)),
        files_(files),
        host_("127.0.0.1:" + std::to_string(listener.port)) {}

  [[noreturn]] void Run() {
    std::vector<pagenet::Waiting> waits;
    std::vector<Connection*> order;
    for (;;) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (Connection& c : conns_) {
        const Clock::time_point until = Deadline(c);
        if (until <= now) {
          Expire(c);
          if (c.done) continue;
        }
        next = std::min(next, Deadline(c));
      }
      Sweep();
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
      }
      waits.clear();
      order.clear();
      waits.push_back({listener_.socket, true, false, false});
      for (Connection& c : conns_) {
        const bool writing = c.phase == Connection::Phase::kWriting;
        waits.push_back({c.socket, !writing, writing, false});
        order.push_back(&c);
      }
      pagenet::Wait(waits, timeout);
      for (size_t i = 0; i < order.size(); ++i) {
        if (!waits[i + 1].ready) continue;
        Connection& c = *order[i];
        if (c.phase == Connection::Phase::kWriting) {
          Flush(c);
        } else {
          ReadFrom(c);
        }
      }
      Sweep();
      if (waits[0].ready) AcceptAll();
    }
  }

 private:
  Clock::time_point Deadline(const Connection& c) const {
    switch (c.phase) {
      case Connection::Phase::kWaiting:
        return c.since + std::chrono::seconds(kPageHeaderSeconds);
      case Connection::Phase::kLingering:
        return c.since + kLinger;
      case Connection::Phase::kWriting:
        break;
    }
    return Clock::time_point::max();
  }

  void Expire(Connection& c) {
    if (c.phase == Connection::Phase::kWaiting && !c.in.empty()) {
      Answer(c, 408, {}, true);  // part of a header: say why
    } else {
      Drop(c);  // idle between requests, or done lingering
    }
  }

  void Drop(Connection& c) {
    if (c.done) return;
    pagenet::Close(c.socket);
    c.done = true;
  }

  void Sweep() {
    conns_.remove_if([](const Connection& c) { return c.done; });
  }

  void AcceptAll() {
    // A bounded round, so that a flood of connections cannot keep the loop
    // from the ones it already holds.
    for (int i = 0; i < kPageListenBacklog; ++i) {
      std::uint32_t peer = 0;
      pagenet::Socket s = pagenet::Accept(listener_.socket, &peer);
      if (s == pagenet::kNoSocket) return;
      Admit(s, peer);
    }
  }

  // Makes room for one more connection of `peer`, then takes it.
  void Admit(pagenet::Socket s, std::uint32_t peer) {
    int of_peer = 0;
    for (const Connection& c : conns_) of_peer += c.peer == peer;
    if (of_peer >= kPageMaxConnectionsPerPeer) Evict(&peer);
    if (static_cast<int>(conns_.size()) >= kPageMaxConnections) Evict(nullptr);
    Sweep();
    Connection c;
    c.socket = s;
    c.peer = peer;
    c.since = Clock::now();
    conns_.push_back(std::move(c));
  }

  // Drops the oldest connection (of `peer`, when given): one that is only
  // waiting or lingering if there is one, else the oldest that is writing.
  void Evict(const std::uint32_t* peer) {
    Connection* idle = nullptr;
    Connection* busy = nullptr;
    for (Connection& c : conns_) {
      if (c.done || (peer != nullptr && c.peer != *peer)) continue;
      Connection*& slot = c.phase == Connection::Phase::kWriting ? busy : idle;
      if (slot == nullptr || c.since < slot->since) slot = &c;
    }
    if (Connection* victim = idle != nullptr ? idle : busy) Drop(*victim);
  }

  void ReadFrom(Connection& c) {
    char buf[4096];
    if (c.phase == Connection::Phase::kLingering) {
      // Read and forget until the peer closes or its time is up.
      for (int i = 0; i < 16; ++i) {
        long n = pagenet::Receive(c.socket, buf, sizeof buf);
        if (n < 0) return Drop(c);
        if (n == 0) return;
      }
      return;
    }
    // One byte past the bound is enough to know the header is too long.
    const size_t room = kPageMaxHeaderBytes + 1 - std::min(c.in.size(), kPageMaxHeaderBytes);
    long n = pagenet::Receive(c.socket, buf, std::min(room, sizeof buf));
    if (n < 0) return Drop(c);
    if (n == 0) return;
    c.in.append(buf, static_cast<size_t>(n));
    Serve(c);
  }

  // Answers the request whose header is complete in c.in, if there is one.
  void Serve(Connection& c) {
    // Empty lines before a request line are allowed and ignored.
    size_t start = c.in.find_first_not_of("\r\n");
    if (start == std::string::npos) {
      if (c.in.size() > kPageMaxHeaderBytes) Answer(c, 431, {}, true);
      return;
    }
    size_t end = std::string::npos, after = 0;
    for (size_t nl = c.in.find('\n', start); nl != std::string::npos;
         nl = c.in.find('\n', nl + 1)) {
      size_t next = nl + 1;
      if (next < c.in.size() && c.in[next] == '\n') {
        end = nl, after = next + 1;
        break;
      }
      if (next + 1 < c.in.size() && c.in[next] == '\r' && c.in[next + 1] == '\n') {
        end = nl, after = next + 2;
        break;
      }
    }
    if (end == std::string::npos || after > kPageMaxHeaderBytes) {
      if (c.in.size() > kPageMaxHeaderBytes || after > kPageMaxHeaderBytes) {
        Answer(c, 431, {}, true);
      }
      return;
    }
    Request r;
    const bool parsed = ParseRequest(std::string_view(c.in).substr(start, end - start), &r);
    c.in.erase(0, after);  // what follows is the next request
    if (!parsed || r.hosts != 1 || r.has_body || r.target.front() != '/') {
      return Answer(c, 400, {}, true);
    }
    if (r.host != host_) return Answer(c, 421, {}, true);
    if (r.method != "GET" && r.method != "HEAD") {
      return Answer(c, 405, {}, r.close);
    }
    PageAnswer a = AnswerPageRequest(prefix_, files_, r.target);
    // HEAD: the same head, without the body.
    Answer(c, a.status, a, r.close || a.status == 400, /*with_body=*/r.method == "GET");
  }

  void Answer(Connection& c, int status, const PageAnswer& a, bool close, bool with_body = true) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    const bool ok = status == 200;
    if (ok) head += "Content-Type: " + a.content_type + "\r\n";
    if (status == 301) head += "Location: " + a.location + "\r\n";
    if (status == 405) head += "Allow: GET, HEAD\r\n";
    head += "Content-Length: " + std::to_string(ok ? a.body.size() : 0) + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    c.head = std::move(head);
    c.body = ok && with_body ? a.body : std::string_view();
    c.sent = 0;
    c.close_after = close;
    c.phase = Connection::Phase::kWriting;
    c.since = Clock::now();
    Flush(c);
  }

  void Flush(Connection& c) {
    while (c.sent < c.head.size() + c.body.size()) {
      const bool in_head = c.sent < c.head.size();
      std::string_view part =
          in_head ? std::string_view(c.head).substr(c.sent) : c.body.substr(c.sent - c.head.size());
      long n = pagenet::Send(c.socket, part.data(), part.size());
      if (n < 0) return Drop(c);
      if (n == 0) return;  // the rest when the socket can take it
      c.sent += static_cast<size_t>(n);
    }
    c.head.clear();
    c.body = {};
    c.since = Clock::now();
    if (c.close_after) {
      pagenet::ShutdownSend(c.socket);
      c.phase = Connection::Phase::kLingering;
      c.in.clear();
      return;
    }
    // Ready for the next request, which may already be here.
    c.phase = Connection::Phase::kWaiting;
    if (!c.in.empty()) Serve(c);
  }

  const pagenet::Listener listener_;
  const std::string prefix_;
  const std::vector<EmbeddedFile>& files_;
  const std::string host_;  // the only Host header that is answered
  std::list<Connection> conns_;
};

}  // namespace

PageAnswer AnswerPageRequest(const std::string& prefix, const std::vector<EmbeddedFile>& files,
                             std::string_view target) {
  PageAnswer a;
  // The prefix must begin both the decoded path and the raw target, so that
  // an escaped form of the prefix cannot reach the files by another road.
  std::string_view raw = target.substr(0, target.find('?'));
  std::string path;
  if (!DecodePath(raw, &path)) {
    a.status = 400;
    return a;
  }
  const std::string bare = prefix.substr(0, prefix.size() - 1);  // "/<hex>"
  if (path == bare && raw == bare) {
    a.status = 301;
    a.location = prefix;
    return a;
  }
  if (!path.starts_with(prefix) || !raw.starts_with(prefix)) return a;
  std::string rel = path.substr(prefix.size());
  // "." and ".." elements never name one of the page's files.
  for (size_t i = 0; i <= rel.size();) {
    size_t j = std::min(rel.find('/', i), rel.size());
    std::string_view e(rel.data() + i, j - i);
    if (e == "." || e == "..") return a;
    i = j + 1;
  }
  // A request for a folder's "index.html" is sent to the folder itself,
  // which then serves that file.
  if (rel == "index.html" || rel.ends_with("/index.html")) {
    a.status = 301;
    a.location = prefix + rel.substr(0, rel.size() - std::string_view("index.html").size());
    return a;
  }
  if (rel.empty() || rel.ends_with("/")) rel += "index.html";
  const EmbeddedFile* f = Find(files, rel);
  if (f == nullptr) return a;
  a.status = 200;
  a.content_type = ContentType(rel);
  a.body = f->data;
  return a;
}

common::Result<std::string> StartPageServer(const std::vector<EmbeddedFile>& files) {
  auto random = crypto::RandomBytes(16);
  if (!random) return common::Fail(random.error());
  std::string prefix = "/" + common::HexEncode(*random) + "/";
  auto listener = pagenet::ListenLoopback(kPageListenBacklog);
  if (!listener) return common::Fail(listener.error());
  const int port = listener->port;
  // The server lives as long as the process; it is never stopped.
  auto* server = new Server(*listener, prefix, files);
  std::thread([server] { server->Run(); }).detach();
  return "http://127.0.0.1:" + std::to_string(port) + prefix;
}

common::Result<std::string> serveUI() { return StartPageServer(UIFiles()); }

}  // namespace launcher
