/*
 * Tests the page server over real loopback sockets: which paths it answers, which requests it
 * refuses, and how it bounds header time, header size and open connections. A server test calls
 * Start, which launches a server and splits its URL into a Base of host, port and secret path
 * prefix; the test then talks to that address. Well-formed requests mostly go through httplib,
 * while malformed, slow or idle clients use raw descriptors from Connect, written by SendAll and
 * observed by Watch or ReadToEnd. Those descriptors belong to the test, which closes them itself.
 * The last test leaves the server out and checks the listening socket alone.
 */
#include "launcher/page_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/page_socket.h"
#include "testsupport/ports.h"

namespace launcher {
namespace {

// The static local is built once and lives until the program ends, so the returned reference stays
// valid for servers that are still running after their test returns.
const std::vector<EmbeddedFile>& TestFiles() {
  static const std::vector<EmbeddedFile> files = {
      {"index.html", "<!doctype html><title>page</title>"},
      {"art/logo.png", "\x89PNG fake"},
  };
  return files;
}

// Gives two uppercase hex digits, so '3' becomes "33" and 'a' becomes "61". The cast to unsigned
// char matters: a negative char would otherwise be widened with its sign and print as eight
// digits. The buffer has room for the two digits and the terminating zero.
std::string EscapeByte(char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
  return buf;
}

// Where one running server can be reached. The prefix keeps both of its slashes, 34 characters in
// all, so a file's path is simply prefix + "art/logo.png", and prefix[1] is the first hex digit.
struct Base {
  std::string host;
  int port = 0;
  std::string prefix;  // "/<hex>/"
};

// Starts a new server on each call and takes its URL apart. The pattern also pins the URL's form:
// numeric loopback address, decimal port, then 32 lowercase hex digits between slashes.
Base Start() {
  auto url = StartPageServer(TestFiles());
  EXPECT_TRUE(url.has_value());
  std::smatch m;
  // The match results hold iterators into the string they were made from, so the URL is kept in a
  // named local that outlives m.
  std::string s = *url;
  EXPECT_TRUE(std::regex_match(s, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/))")))
      << s;
  return Base{"127.0.0.1", std::stoi(m[1]), m[2]};
}

TEST(PageServerTest, ServesOnlyUnderThePrefix) {
  Base b = Start();
  httplib::Client c(b.host, b.port);
  // The 404 rows cover a missing prefix, a wrong one and a file that does not exist. The prefix
  // without its final slash and the explicit index.html both redirect to the one canonical page
  // address. The row with "../" would lead back to index.html if dot segments were resolved;
  // expecting 404 rather than 301 shows that they are not.
  struct Case {
    std::string path;
    int status;
    std::string location;  // for redirects
  } cases[] = {
      {"/", 404, ""},
      {"/art/logo.png", 404, ""},
      {"/index.html", 404, ""},
      {"/0123456789abcdef0123456789abcdef/", 404, ""},
      {b.prefix.substr(0, b.prefix.size() - 1), 301, b.prefix},
      {b.prefix, 200, ""},
      {b.prefix + "index.html", 301, b.prefix},
      {b.prefix + "art/logo.png", 200, ""},
      {b.prefix + "art/missing.png", 404, ""},
      {b.prefix + "../" + b.prefix.substr(1) + "index.html", 404, ""},
      // The prefix's first digit escaped: the decoded path matches, the raw
      // path does not, so the request never reaches the files.
      {"/%" + EscapeByte(b.prefix[1]) + b.prefix.substr(2) + "art/logo.png", 404, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    // httplib does not follow redirects unless told to, so a 301 and its Location header are seen
    // here as sent.
    auto res = c.Get(tc.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    if (!tc.location.empty()) {
      EXPECT_EQ(res->get_header_value("Location"), tc.location);
    }
  }
  auto page = c.Get(b.prefix);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<!doctype html><title>page</title>");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto logo = c.Get(b.prefix + "art/logo.png");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->get_header_value("Content-Type"), "image/png");
}

// The first server is not stopped before the second starts, so both ports are in use together and
// must differ. Asking the second server for the first one's prefix must give 404: a prefix is good
// for its own server alone.
TEST(PageServerTest, EachStartHasItsOwnPortAndPrefix) {
  Base a = Start();
  Base b = Start();
  EXPECT_NE(a.port, b.port);
  EXPECT_NE(a.prefix, b.prefix);
  httplib::Client c(b.host, b.port);
  auto res = c.Get(a.prefix);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(PageServerTest, ClientThatNeverFinishesItsHeaderIsCutOff) {
  Base b = Start();
  // Both lines are complete, but the empty line that ends a header is missing, so the server has
  // to keep waiting for more.
  std::string partial = "GET " + b.prefix + " HTTP/1.1\r\nHost: x\r\n";
  auto start = std::chrono::steady_clock::now();
  // The server gives up on the request: it may say so with a 4xx status,
  // but it never serves the page, and it closes the connection.
  std::string got = testsupport::ExchangeRaw(b.port, partial, std::chrono::seconds(30));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 4")) << got;
  EXPECT_EQ(got.find("<title>page</title>"), std::string::npos) << got;
  // The lower bound shows that an unfinished request is given some time rather than refused at
  // once; the upper one shows that the wait ends well before the 30 seconds passed to ExchangeRaw.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(25));
}

// ---- Raw clients ----------------------------------------------------------

// A blocking TCP connection to 127.0.0.1:port, made from `source` (another
// loopback address stands for another peer). -1 when it cannot be made.
int Connect(int port, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source != nullptr) {
    // The port stays zero, which lets the system pick a free one; only the source address is fixed
    // by the bind. This must come before connect, which would otherwise choose the address itself.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when another loopback address than 127.0.0.1 can be a client's.
bool OtherPeersAvailable() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
  ::close(fd);
  return ok;
}

std::string PeerAddress(int n) {  // 127.0.x.y for n = 0, 1, ... (never 127.0.0.1)
  n += 2;
  return "127.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a connection
// the server has closed into a false result; without it SIGPIPE would end the whole test program.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class Seen { kNothing, kClosed, kData };

// Lets gtest print the value by name when an expectation fails.
std::ostream& operator<<(std::ostream& os, Seen s) {
  return os << (s == Seen::kNothing ? "nothing" : s == Seen::kClosed ? "closed" : "data");
}

// What the server did on the connection within `wait`: nothing yet, closed
// it (or reset it), or sent something.
Seen Watch(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return Seen::kNothing;
  char c;
  // MSG_PEEK leaves the byte in the socket, so a later ReadToEnd still gets the answer from its
  // first character and a repeated Watch sees the same state.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? Seen::kData : Seen::kClosed;
}

// Everything the server sends until it closes (at most `wait`).
std::string ReadToEnd(int fd, std::chrono::milliseconds wait) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The exact Host value the server accepts, port included.
std::string HostOf(const Base& b) { return b.host + ":" + std::to_string(b.port); }

// One page request on a new connection; its status (0: no answer) and how
// long the answer took.
std::pair<int, std::chrono::milliseconds> TimedPageRequest(const Base& b) {
  const auto start = std::chrono::steady_clock::now();
  httplib::Client c(b.host, b.port);
  c.set_connection_timeout(std::chrono::seconds(3));
  c.set_read_timeout(std::chrono::seconds(3));
  auto res = c.Get(b.prefix);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return {res ? res->status : 0, took};
}

// ---- Bounds ---------------------------------------------------------------

TEST(PageServerTest, AWholeRequestHeaderMustArriveInTime) {
  // A client that sends nothing more, and one that sends a byte now and
  // then but never ends its header: both are cut off once the header's time
  // is up, counted from the connection, not from the last byte.
  Base b = Start();
  struct Case {
    const char* name;
    std::chrono::milliseconds drip;  // 0: silent after the first line
  } cases[] = {{"silent", std::chrono::milliseconds(0)},
               {"one byte every 400 ms", std::chrono::milliseconds(400)}};
  std::vector<std::thread> clients;
  for (const auto& c : cases) {
    // The case is copied, while b is captured by reference, which holds because all threads are
    // joined before the test returns. A failing ASSERT in here leaves this client's lambda only,
    // not the test.
    clients.emplace_back([&b, c] {
      SCOPED_TRACE(c.name);
      int fd = Connect(b.port);
      ASSERT_GE(fd, 0);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(SendAll(fd, "GET " + b.prefix + " HTTP/1.1\r\nHost: " + HostOf(b) + "\r\n"));
      std::string got;
      // Has no line end, so the header stays unfinished however much of it is sent. At one byte
      // per 400 ms, 15 seconds use up fewer than 40 of its 4104 bytes.
      const std::string drip = "X-Slow: " + std::string(4096, 'a');
      size_t sent = 0;
      Seen seen = Seen::kNothing;
      while (std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
        // Watch doubles as the pause between bytes: it waits one drip interval but returns early
        // as soon as the server reacts. The silent client just looks again every 200 ms.
        seen = Watch(fd, c.drip.count() > 0 ? c.drip : std::chrono::milliseconds(200));
        if (seen != Seen::kNothing) break;
        if (c.drip.count() > 0 && sent < drip.size()) SendAll(fd, drip.substr(sent++, 1));
      }
      // Taken before ReadToEnd, so that reading the answer does not count towards the cut-off
      // time.
      auto waited = std::chrono::steady_clock::now() - start;
      if (seen == Seen::kData) got = ReadToEnd(fd, std::chrono::seconds(2));
      ::close(fd);
      EXPECT_NE(seen, Seen::kNothing) << "never cut off";
      // It may say why with a 4xx status, but it never serves the page.
      EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 408")) << got;
      // Since the clock starts at the connection, a server that restarted its timer at each byte
      // would keep the dripping client past the upper bound.
      EXPECT_GE(waited, std::chrono::seconds(kPageHeaderSeconds - 1));
      EXPECT_LT(waited, std::chrono::seconds(kPageHeaderSeconds + 4));
    });
  }
  for (auto& t : clients) t.join();
}

TEST(PageServerTest, ARequestHeaderIsBoundInSize) {
  // Header lines that keep coming are refused once they pass the bound,
  // without waiting for the header's time to run out.
  Base b = Start();
  int fd = Connect(b.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET " + b.prefix + " HTTP/1.1\r\nHost: " + HostOf(b) + "\r\n"));
  // 1012 bytes with its name and line end. The loop below stops after 65 such lines, about 3.3
  // seconds at 50 ms each, if the server never reacts.
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  size_t sent = 0;
  Seen seen = Seen::kNothing;
  while (sent < 64 * 1024) {
    // A failed send means the server has already closed the connection, which is as good a refusal
    // as an answer.
    if (!SendAll(fd, line)) {
      seen = Seen::kClosed;
      break;
    }
    sent += line.size();
    seen = Watch(fd, std::chrono::milliseconds(50));
    if (seen != Seen::kNothing) break;
  }
  std::string got = seen == Seen::kData ? ReadToEnd(fd, std::chrono::seconds(2)) : "";
  ::close(fd);
  EXPECT_NE(seen, Seen::kNothing) << "the server read " << sent << " bytes of header";
  // The two lines of slack allow for the line that crosses the bound and one more sent before the
  // refusal is noticed. The request line and Host line are not counted in sent.
  EXPECT_LE(sent, kPageMaxHeaderBytes + 2 * line.size());
  EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 431")) << got;
}

TEST(PageServerTest, AnswersOnlyForItsOwnLoopbackAddress) {
  // A page that a renamed host (DNS rebinding) points at this port gets
  // nothing of the page.
  Base b = Start();
  const std::string own = HostOf(b);
  // A Host header that is present once but does not name exactly this address and port gets 421; a
  // missing or repeated one gets 400, even if both copies are right. Spaces around the value are
  // not part of it.
  struct Case {
    std::string name, host_lines;
    std::string status;
  } cases[] = {
      {"own address", "Host: " + own + "\r\n", "200"},
      {"own address, spaces around", "Host:  " + own + " \r\n", "200"},
      {"a name for the same address", "Host: localhost:" + std::to_string(b.port) + "\r\n", "421"},
      {"a rebinding name", "Host: attacker.example:" + std::to_string(b.port) + "\r\n", "421"},
      {"no port", "Host: 127.0.0.1\r\n", "421"},
      {"another port", "Host: 127.0.0.1:" + std::to_string(b.port + 1) + "\r\n", "421"},
      {"port with a leading zero", "Host: 127.0.0.1:0" + std::to_string(b.port) + "\r\n", "421"},
      {"empty", "Host: \r\n", "421"},
      {"missing", "", "400"},
      {"twice", "Host: " + own + "\r\nHost: " + own + "\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(b.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(
        fd, "GET " + b.prefix + " HTTP/1.1\r\n" + c.host_lines + "Connection: close\r\n\r\n"));
    std::string got = ReadToEnd(fd, std::chrono::seconds(5));
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << got;
    if (c.status != "200") {
      EXPECT_EQ(got.find("<title>page</title>"), std::string::npos) << got;
    }
  }
}

TEST(PageServerTest, ConnectionsPerPeerAreBounded) {
  // One peer that opens more connections than it may hold loses its oldest
  // ones; other peers keep theirs, and the page is still answered.
  Base b = Start();
  // With 8 connections too many, numbers 0 to 7 must be gone and all later ones still open.
  const int extra = 8;
  std::vector<int> mine;
  for (int i = 0; i < kPageMaxConnectionsPerPeer + extra; ++i) {
    int fd = Connect(b.port);
    ASSERT_GE(fd, 0);
    mine.push_back(fd);
    // Accepted in order: the server has seen this one before the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<int> others;
  if (OtherPeersAvailable()) {
    for (int i = 0; i < 4; ++i) {
      int fd = Connect(b.port, PeerAddress(i).c_str());
      ASSERT_GE(fd, 0);
      others.push_back(fd);
    }
  }
  // Gives the server time to act on the last connections. These clients are silent, so the header
  // time limit would close them too; the sleeps in this test must stay well below it, or open
  // connections would be counted as lost for the wrong reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < static_cast<int>(mine.size()); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    Seen want = i < extra ? Seen::kClosed : Seen::kNothing;
    EXPECT_EQ(Watch(mine[i], std::chrono::milliseconds(i < extra ? 1000 : 0)), want);
  }
  for (int fd : others) EXPECT_EQ(Watch(fd, std::chrono::milliseconds(0)), Seen::kNothing);
  // Comes after the checks because it is one more connection from the same peer, which is already
  // at its limit, and so costs the oldest survivor its place.
  auto [status, took] = TimedPageRequest(b);
  EXPECT_EQ(status, 200);
  for (int fd : mine) ::close(fd);
  for (int fd : others) ::close(fd);
}

TEST(PageServerTest, ConnectionsInAllAreBounded) {
  if (!OtherPeersAvailable()) GTEST_SKIP() << "only 127.0.0.1 can be a client here";
  Base b = Start();
  const int extra = 4;
  std::vector<int> fds;
  // Every connection has a source address of its own, so the per-peer limit is not reached and
  // only the total can cause a close.
  for (int i = 0; i < kPageMaxConnections + extra; ++i) {
    int fd = Connect(b.port, PeerAddress(i).c_str());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int closed = 0;
  for (int i = 0; i < static_cast<int>(fds.size()); ++i) {
    closed += Watch(fds[i], std::chrono::milliseconds(0)) == Seen::kClosed;
  }
  EXPECT_EQ(closed, extra);
  // The count above says that four were closed; this says that they are the four oldest. Together
  // they rule out any other connection having been dropped.
  for (int i = 0; i < extra; ++i)
    EXPECT_EQ(Watch(fds[i], std::chrono::milliseconds(0)), Seen::kClosed);
  for (int fd : fds) ::close(fd);
}

TEST(PageServerTest, SlowClientsDoNotDelayThePage) {
  // 64 clients hold connections and send their headers a byte at a time;
  // meanwhile every page request is answered within a second.
  Base b = Start();
  const bool peers = OtherPeersAvailable();
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    int fd = peers ? Connect(b.port, PeerAddress(i).c_str()) : Connect(b.port);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    const std::string head = "GET " + b.prefix + " HTTP/1.1\r\nHost: " + HostOf(b) + "\r\nX: ";
    // Once the header text is used up, 'z' goes on lengthening the value of X, so no client ever
    // finishes its header. Failed sends to connections already cut off are ignored.
    for (size_t at = 0; !done; ++at) {
      for (int fd : slow) SendAll(fd, std::string(1, at < head.size() ? head[at] : 'z'));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Only EXPECT is used while drip runs: a failing ASSERT would return with the thread unjoined,
  // and destroying a joinable std::thread ends the program.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    auto [status, took] = TimedPageRequest(b);
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  // The thread must be stopped and joined before the descriptors are closed, since it writes to
  // them until then and a closed number may be given to another socket.
  done = true;
  drip.join();
  for (int fd : slow) ::close(fd);
}

TEST(PageServerTest, SpeaksEnoughHttpForThePage) {
  Base b = Start();
  const std::string host = "Host: " + HostOf(b) + "\r\n";
  const std::string get = "GET " + b.prefix + " HTTP/1.1\r\n" + host;
  // Requests that leave it unclear where the next one starts, such as those with a body, are
  // refused and the connection closed, so that "hello" is not read as a new request. A POST with
  // an empty body is merely the wrong method, and its connection stays usable. HTTP/1.0 and a
  // "close" anywhere in the Connection list end the connection after a normal answer.
  struct Case {
    std::string name, request;
    std::vector<std::string> answers;  // status lines, in order
    bool closed;                       // the server ends the connection after them
    // Searched for in everything received, headers included, which is how the Allow and
    // Content-Length rows work. The 34 of the HEAD row is the length of the test page, so it must
    // change along with the page.
    std::string body_has;
  } cases[] = {
      {"keep-alive", get + "\r\n", {"HTTP/1.1 200 OK"}, false, "<title>page</title>"},
      {"two requests sent at once",
       get + "\r\n" + "GET " + b.prefix + "art/logo.png HTTP/1.1\r\n" + host + "\r\n",
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
       false,
       "PNG fake"},
      {"lines ended by LF alone",
       "GET " + b.prefix + " HTTP/1.1\n" + "Host: " + HostOf(b) + "\n\n",
       {"HTTP/1.1 200 OK"},
       false,
       "<title>page</title>"},
      {"an empty line first", "\r\n" + get + "\r\n", {"HTTP/1.1 200 OK"}, false, ""},
      {"HTTP/1.0",
       "GET " + b.prefix + " HTTP/1.0\r\n" + host + "\r\n",
       {"HTTP/1.1 200 OK"},
       true,
       "<title>page</title>"},
      {"Connection: close",
       get + "Connection: keep-alive, close\r\n\r\n",
       {"HTTP/1.1 200 OK"},
       true,
       ""},
      {"HEAD",
       "HEAD " + b.prefix + " HTTP/1.1\r\n" + host + "\r\n",
       {"HTTP/1.1 200 OK"},
       false,
       "Content-Length: 34\r\n"},
      {"POST",
       "POST " + b.prefix + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
       {"HTTP/1.1 405 Method Not Allowed"},
       false,
       "Allow: GET, HEAD"},
      {"a body", get + "Content-Length: 5\r\n\r\nhello", {"HTTP/1.1 400 Bad Request"}, true, ""},
      {"a chunked body",
       get + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"},
       true,
       ""},
      {"a broken escape",
       "GET " + b.prefix + "art/%zz HTTP/1.1\r\n" + host + "\r\n",
       {"HTTP/1.1 400 Bad Request"},
       true,
       ""},
      {"an escaped file name",
       "GET " + b.prefix + "art/logo%2Epng HTTP/1.1\r\n" + host + "\r\n",
       {"HTTP/1.1 200 OK"},
       false,
       "PNG fake"},
      {"an absolute target",
       "GET http://" + HostOf(b) + b.prefix + " HTTP/1.1\r\n" + host + "\r\n",
       {"HTTP/1.1 400 Bad Request"},
       true,
       ""},
      {"HTTP/2 preface",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"},
       true,
       ""},
      {"a folded header line",
       get + "X-A: a\r\n b\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"},
       true,
       ""},
  };
  // Each case on its own connection, all at once.
  std::vector<std::thread> clients;
  for (const auto& c : cases)
    clients.emplace_back([&b, &c] {
      SCOPED_TRACE(c.name);
      int fd = Connect(b.port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, c.request));
      // Kept-alive connections end when the header time of the next request
      // is up; read until then at most.
      const auto start = std::chrono::steady_clock::now();
      std::string got = ReadToEnd(fd, std::chrono::seconds(kPageHeaderSeconds + 3));
      const auto took = std::chrono::steady_clock::now() - start;
      ::close(fd);
      size_t at = 0;
      for (const auto& want : c.answers) {
        // The search resumes behind the status line just matched, so the answers have to come in
        // the order listed. After the last one, any further "HTTP/1.1 " means the server answered
        // something it should have treated as part of an earlier request.
        at = got.find("HTTP/1.1 ", at);
        ASSERT_NE(at, std::string::npos) << got;
        EXPECT_EQ(got.substr(at, want.size()), want) << got;
        at += want.size();
      }
      EXPECT_EQ(got.find("HTTP/1.1 ", at), std::string::npos) << "more answers: " << got;
      EXPECT_NE(got.find(c.body_has), std::string::npos) << got;
      // Whether the connection was kept is judged by time alone: a close right after the answer
      // ends the read early, while a kept connection lasts until the header time is nearly up or
      // over.
      if (c.closed) {
        EXPECT_LT(took, std::chrono::seconds(kPageHeaderSeconds - 1)) << "not closed at once";
      } else {
        EXPECT_GE(took, std::chrono::seconds(kPageHeaderSeconds - 1)) << "not kept alive";
      }
    });
  for (auto& t : clients) t.join();
}

TEST(PageSocketTest, ListenerKeepsManyConnectionsUntilTheyAreTaken) {
  // The listener is made here and never accepts: the system must complete
  // 64 connections anyway, which a backlog of 5 would not.
  auto listener = pagenet::ListenLoopback(kPageListenBacklog);
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  std::vector<pollfd> fds;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that a connection the system does not complete cannot hang the test in
    // connect; EINPROGRESS is therefore a normal result below.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listener->port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    fds.push_back({fd, POLLOUT, 0});
  }
  int connected = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (connected < 64 && std::chrono::steady_clock::now() < until) {
    ::poll(fds.data(), fds.size(), 100);
    // Counted afresh on each pass, because poll rewrites revents for all sockets and adding to the
    // old count would count a connection twice.
    connected = 0;
    for (auto& p : fds) {
      int err = -1;
      socklen_t len = sizeof err;
      // POLLOUT alone also shows up when a connection attempt has failed; SO_ERROR being 0 tells
      // success from failure.
      if ((p.revents & POLLOUT) && ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          err == 0) {
        ++connected;
      }
    }
  }
  EXPECT_EQ(connected, 64);

  // The port is not shared, even with a socket that asks to share it.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in same{};
  same.sin_family = AF_INET;
  same.sin_port = htons(static_cast<uint16_t>(listener->port));
  same.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Tried while the listener is still open, with both sharing options set on the newcomer. Closing
  // the listener first would free the port and make this check meaningless.
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&same), sizeof same), 0);
  ::close(other);
  for (auto& p : fds) ::close(p.fd);
  pagenet::Close(listener->socket);
}

}  // namespace
}  // namespace launcher
