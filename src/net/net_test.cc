// Tests of the HTTP client against real servers on loopback: our
// fault-injecting FaultServer for every failure the downloads must survive,
// nginx as a production server, and tinyproxy as a real proxy.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "net/http.h"
#include "testsupport/env.h"
#include "testsupport/fault_server.h"
#include "testsupport/host.h"
#include "testsupport/nginx.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/proxy.h"
#include "testsupport/temp_dir.h"

namespace net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Fault;
using testsupport::FaultServer;
using Clock = std::chrono::steady_clock;

// A bound for "it returned promptly and did not hang"; never a speed goal.
constexpr auto kPrompt = seconds(5);

// The few raw sockets the tests make themselves, on either platform.
#if defined(_WIN32)
using Socket = SOCKET;
Socket StreamSocket(bool nonblocking) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  u_long on = nonblocking ? 1 : 0;
  ioctlsocket(s, FIONBIO, &on);
  return s;
}
void CloseSocket(Socket s) { closesocket(s); }
bool WritableWithin(Socket s, int ms) {
  WSAPOLLFD p{s, POLLOUT, 0};
  return WSAPoll(&p, 1, ms) > 0;
}
using AddrLen = int;
// What the system says when nothing listens on the port.
constexpr const char* kRefused = "cannot connect to the server";
#else
using Socket = int;
Socket StreamSocket(bool nonblocking) {
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}
void CloseSocket(Socket s) { close(s); }
bool WritableWithin(Socket s, int ms) {
  pollfd p{s, POLLOUT, 0};
  return poll(&p, 1, ms) > 0;
}
using AddrLen = socklen_t;
constexpr const char* kRefused = "Connection refused";
#endif

// What one Get delivered.
struct Fetched {
  common::Status status;
  int head_calls = 0;
  ResponseHead head;
  std::string body;
  int chunks = 0;
  bool body_before_head = false;
  Clock::duration took{};
};

Fetched Fetch(Client& client, const std::string& url, std::stop_token stop = {},
              std::function<void(const Fetched&)> on_chunk = nullptr) {
  Fetched f;
  auto start = Clock::now();
  f.status = client.Get(
      stop, url,
      [&](const ResponseHead& h) -> common::Status {
        ++f.head_calls;
        f.head = h;
        return {};
      },
      [&](std::string_view chunk) -> common::Status {
        if (f.head_calls == 0) f.body_before_head = true;
        ++f.chunks;
        f.body.append(chunk);
        if (on_chunk) on_chunk(f);
        return {};
      });
  f.took = Clock::now() - start;
  return f;
}

// The request's header fields less those that the platform's HTTP stack
// always adds of its own accord: WinHTTP announces keep-alive on every
// request and offers no way to leave it out.
std::vector<std::pair<std::string, std::string>> OurHeaders(const testsupport::RecordedRequest& r) {
  auto headers = r.headers;
#if defined(_WIN32)
  std::erase_if(headers, [](const auto& h) {
    return (h.first == "Connection" || h.first == "Proxy-Connection") && h.second == "Keep-Alive";
  });
#endif
  return headers;
}

std::string ErrorText(const common::Status& s) { return s ? "(no error)" : s.error().text(); }

std::string RandomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Options for tests that are not about time-outs: no proxy from the
// environment, and limits generous enough for a loaded machine (the real
// defaults are longer still).
ClientOptions TestOptions() {
  ClientOptions o;
  o.proxy_from_environment = false;
  o.connect_timeout = seconds(10);
  o.response_header_timeout = seconds(10);
  return o;
}

class NetTest : public ::testing::Test {
 protected:
  FaultServer server_;
  std::unique_ptr<Client> client_ = NewClient(TestOptions());
};

TEST_F(NetTest, ReportsStatusTextAndLengthAsSent) {
  server_.Put("/ok", "hello");
  Fault nope = Fault::Status(404);
  nope.reason = "Nope Not Here";
  nope.body = "custom";
  server_.AddFault("/custom", nope);
  server_.AddFault("/busy", Fault::Status(503));
  struct Case {
    const char* path;
    int status;
    const char* text;
    std::string body;
  } cases[] = {
      {"/ok", 200, "200 OK", "hello"},
      {"/missing", 404, "404 Not Found", "404 Not Found\n"},
      {"/busy", 503, "503 Service Unavailable", "503 Service Unavailable\n"},
      {"/custom", 404, "404 Nope Not Here", "custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched f = Fetch(*client_, server_.URL(c.path));
    ASSERT_TRUE(f.status) << ErrorText(f.status);
    EXPECT_EQ(f.head_calls, 1);
    EXPECT_EQ(f.head.status, c.status);
    EXPECT_EQ(f.head.status_text, c.text);
    EXPECT_EQ(f.head.content_length, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(f.body, c.body);
  }
}

TEST_F(NetTest, StreamsLargeBodiesInChunksAfterTheHead) {
  std::string big = RandomBytes(6 << 20);
  server_.Put("/big", big);
  Fetched f = Fetch(*client_, server_.URL("/big"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_FALSE(f.body_before_head);
  EXPECT_GT(f.chunks, 1);
  EXPECT_EQ(f.head.content_length, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(f.body == big);

  // Chunked, whole and cut off inside a chunk.
  Fault chunked;
  chunked.chunked = true;
  server_.AddFault("/big", chunked);
  f = Fetch(*client_, server_.URL("/big"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.head.content_length, -1);
  EXPECT_TRUE(f.body == big);
  chunked.cut_after = 100000;
  server_.ClearFaults("/big");
  server_.AddFault("/big", chunked);
  f = Fetch(*client_, server_.URL("/big"));
#if defined(_WIN32)
  // Wine's WinHTTP ends a chunked body that the server cut off as if it
  // were complete; only the short body shows it.
  if (testsupport::UnderWine()) {
    EXPECT_LT(f.body.size(), 100000u);
  } else {
    ASSERT_FALSE(f.status);
  }
#else
  ASSERT_FALSE(f.status);
#endif
  EXPECT_LT(f.body.size(), 100000u);

  // A body without Content-Length, ended by closing the connection.
  Fault close_delimited;
  close_delimited.close_delimited = true;
  server_.ClearFaults("/big");
  server_.AddFault("/big", close_delimited);
  f = Fetch(*client_, server_.URL("/big"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.head.content_length, -1);
  EXPECT_TRUE(f.body == big);
}

TEST_F(NetTest, DeliversBodiesExactlyAsSent) {
  // Stored gzip bytes with a Content-Encoding header are not decoded.
  std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00", 21);
  Fault encoded;
  encoded.status = 200;
  encoded.body = gz;
  encoded.headers = {{"Content-Encoding", "gzip"}};
  server_.AddFault("/gz", encoded);
  Fetched f = Fetch(*client_, server_.URL("/gz"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.body, gz);

  // Bytes beyond the announced Content-Length are not delivered.
  server_.Put("/extra", "0123456789");
  server_.AddFault("/extra", Fault::ExtraBytes("TRAILING-JUNK"));
  f = Fetch(*client_, server_.URL("/extra"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.body, "0123456789");
}

TEST_F(NetTest, SkipsInterimAnswers) {
#if defined(_WIN32)
  if (testsupport::UnderWine()) {
    GTEST_SKIP() << "Wine's WinHTTP takes an interim answer (103) for the response";
  }
#endif
  server_.Put("/f", "final");
  Fault early;
  early.interim = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  server_.AddFault("/f", early);
  Fetched f = Fetch(*client_, server_.URL("/f"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.head_calls, 1);
  EXPECT_EQ(f.head.status_text, "200 OK");
  EXPECT_EQ(f.body, "final");
}

TEST_F(NetTest, SendsNoExtraHeadersAndKeepsNoCookies) {
  server_.Put("/a", "a");
  Fault cookie;
  cookie.status = 200;
  cookie.body = "c";
  cookie.headers = {{"Set-Cookie", "session=abc; Path=/"}};
  server_.AddFault("/a", cookie);
  ASSERT_TRUE(Fetch(*client_, server_.URL("/a")).status);
  ASSERT_TRUE(Fetch(*client_, server_.URL("/a?x=1")).status);
  auto requests = server_.Requests("/a");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.version, "HTTP/1.1");
    auto headers = OurHeaders(r);
    ASSERT_EQ(headers.size(), 1u) << "unexpected header " << headers.back().first;
    EXPECT_EQ(headers[0].first, "Host");
    EXPECT_EQ(headers[0].second, "127.0.0.1:" + std::to_string(server_.port()));
  }
  EXPECT_EQ(requests[1].target, "/a?x=1");
}

TEST_F(NetTest, FollowsRedirectsUpToTen) {
  server_.Put("/final", "arrived");
  // /r0 -> /r1 -> ... -> /rN -> /final, with 302, 301, 307 and 308 mixed and
  // a relative Location in the chain.
  auto chain = [&](const std::string& prefix, int hops) {
    const int codes[] = {302, 301, 307, 308, 303};
    for (int i = 0; i < hops; ++i) {
      std::string next = i + 1 == hops ? "/final" : prefix + std::to_string(i + 1);
      if (i % 3 == 1) next = server_.URL(next);  // absolute form too
      server_.AddFault(prefix + std::to_string(i),
                       Fault::Redirect(next, Fault::kAlways, codes[i % 5]));
    }
  };
  chain("/ten", 10);
  chain("/eleven", 11);
  server_.AddFault("/loop-a", Fault::Redirect("/loop-b"));
  server_.AddFault("/loop-b", Fault::Redirect("loop-a"));

  Fetched ok = Fetch(*client_, server_.URL("/ten0"));
  ASSERT_TRUE(ok.status) << ErrorText(ok.status);
  EXPECT_EQ(ok.head_calls, 1);  // only for the final answer
  EXPECT_EQ(ok.head.status_text, "200 OK");
  EXPECT_EQ(ok.body, "arrived");  // no redirect body mixed in
  EXPECT_EQ(server_.RequestCount("/final"), 1);

  for (const char* start : {"/eleven0", "/loop-a"}) {
    SCOPED_TRACE(start);
    Fetched f = Fetch(*client_, server_.URL(start));
    ASSERT_FALSE(f.status);
    EXPECT_NE(f.status.error().text().find("stopped after 10 redirects"), std::string::npos)
        << f.status.error().text();
    EXPECT_EQ(f.head_calls, 0);
  }
  EXPECT_EQ(server_.RequestCount("/final"), 1);
  EXPECT_EQ(server_.RequestCount("/loop-a") + server_.RequestCount("/loop-b"), 11);
  // All of it over one kept-alive connection.
  EXPECT_EQ(server_.ConnectionCount(), 1);
}

TEST_F(NetTest, RedirectsAcrossServersAndWithoutLocation) {
  testsupport::TempDir root;
  root.Write("objects/x", "from nginx");
  testsupport::NginxServer nginx(root.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  server_.AddFault("/moved", Fault::Redirect(nginx.URL("/objects/x")));
  Fetched f = Fetch(*client_, server_.URL("/moved"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.body, "from nginx");

  // A 302 without Location is an answer of its own, as is a 304.
  server_.AddFault("/nowhere", Fault::Status(302));
  f = Fetch(*client_, server_.URL("/nowhere"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.head.status_text, "302 Found");

  // Redirects to other schemes are refused.
  server_.AddFault("/ftp", Fault::Redirect("ftp://127.0.0.1/x"));
  f = Fetch(*client_, server_.URL("/ftp"));
  ASSERT_FALSE(f.status);
  EXPECT_NE(f.status.error().text().find("ftp://127.0.0.1/x"), std::string::npos)
      << f.status.error().text();
}

TEST_F(NetTest, BrokenAnswersAreErrors) {
  std::string body = RandomBytes(100000);
  struct Case {
    const char* name;
    Fault fault;
    const char* text;  // part of the error text
  } cases[] = {
      {"cut off", Fault::CutAfter(40000), "unexpected EOF"},
      {"cut off before the body", Fault::CutAfter(0), "unexpected EOF"},
      {"dropped", Fault::Drop(), "Get \""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Put("/f", body);
    server_.ClearFaults();
    server_.AddFault("/f", c.fault);
    Fetched f = Fetch(*client_, server_.URL("/f"));
    ASSERT_FALSE(f.status);
    EXPECT_FALSE(f.status.error().is_cancelled());
    EXPECT_NE(f.status.error().text().find(c.text), std::string::npos) << f.status.error().text();
    EXPECT_TRUE(f.status.error().text().starts_with("Get \"" + server_.URL("/f") + "\": "))
        << f.status.error().text();
    if (c.fault.cut_after) {
      EXPECT_EQ(f.body, body.substr(0, *c.fault.cut_after));
    }
  }
  // The client recovers: the next request succeeds.
  server_.ClearFaults();
  Fetched f = Fetch(*client_, server_.URL("/f"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_TRUE(f.body == body);
}

TEST_F(NetTest, ConnectionFailuresNameTheAddress) {
  int port = testsupport::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  Fetched f = Fetch(*client_, url);
  ASSERT_FALSE(f.status);
  EXPECT_TRUE(f.status.error().text().starts_with("Get \"" + url + "\": "))
      << f.status.error().text();
  EXPECT_NE(f.status.error().text().find(kRefused), std::string::npos)
      << f.status.error().text();

  // Passwords in the address never show in error texts.
  std::string secret = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/x";
  f = Fetch(*client_, secret);
  ASSERT_FALSE(f.status);
  EXPECT_EQ(f.status.error().text().find("hunter2"), std::string::npos) << f.status.error().text();

  for (const char* bad : {"files.example/x", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(bad);
    f = Fetch(*client_, bad);
    EXPECT_FALSE(f.status);
    EXPECT_EQ(f.head_calls, 0);
  }
}

// A listener whose accept queue is full: further connects to it hang in the
// TCP handshake, which is the only way to make a connect stall on loopback.
TEST_F(NetTest, ConnectTimeoutEndsAHangingConnect) {
  Socket lfd = StreamSocket(false);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  AddrLen len = sizeof addr;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<Socket> fillers;
  bool hangs = false;
  for (int i = 0; i < 8 && !hangs; ++i) {
    Socket fd = StreamSocket(true);
    fillers.push_back(fd);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    hangs = !WritableWithin(fd, 300);
  }
  if (!hangs) {
    for (Socket fd : fillers) CloseSocket(fd);
    CloseSocket(lfd);
    GTEST_SKIP() << "this kernel completes loopback connects beyond the accept queue";
  }
  ClientOptions o = TestOptions();
  o.connect_timeout = seconds(1);
  auto client = NewClient(o);
  // A request that connected first, so that the hanging one runs on a
  // handle that has connected before and must still time its new connect.
  server_.Put("/warm", "w");
  ASSERT_TRUE(Fetch(*client, server_.URL("/warm")).status);
  Fetched f = Fetch(*client, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
  for (Socket fd : fillers) CloseSocket(fd);
  CloseSocket(lfd);
  ASSERT_FALSE(f.status);
  EXPECT_NE(f.status.error().text().find("timed out"), std::string::npos)
      << f.status.error().text();
  EXPECT_LT(f.took, kPrompt);
}

TEST_F(NetTest, HeaderTimeoutCoversOnlyTheWaitForHeaders) {
  ClientOptions o = TestOptions();
  o.response_header_timeout = seconds(1);
  auto client = NewClient(o);
  server_.Put("/f", "0123456789abcdef");
  // Headers later than the limit: a time-out.
  server_.AddFault("/f", Fault::StallHeaders(seconds(30), 1));
  Fetched f = Fetch(*client, server_.URL("/f"));
  ASSERT_FALSE(f.status);
  EXPECT_NE(f.status.error().text().find("timeout awaiting response headers"), std::string::npos)
      << f.status.error().text();
  EXPECT_FALSE(f.status.error().is_cancelled());
  EXPECT_LT(f.took, kPrompt);
  EXPECT_GE(f.took, milliseconds(900));

  // Headers in time, then a body that pauses longer than the header limit:
  // reading a body has no time limit of its own (only the stall limit).
  server_.AddFault("/f", Fault::StallBody(4, milliseconds(2500), 1));
  f = Fetch(*client, server_.URL("/f"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.body, "0123456789abcdef");

  // The limit applies to each redirect hop, not to the whole chain: three
  // answers of 1 s each pass a limit of 2 s.
  o.response_header_timeout = seconds(2);
  client = NewClient(o);
  Fault hop1 = Fault::Redirect("/hop2");
  Fault hop2 = Fault::Redirect("/f");
  for (Fault* r : {&hop1, &hop2}) r->stall_before_headers = seconds(1);
  server_.AddFault("/hop1", hop1);
  server_.AddFault("/hop2", hop2);
  server_.AddFault("/f", Fault::StallHeaders(seconds(1)));
  f = Fetch(*client, server_.URL("/hop1"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.body, "0123456789abcdef");
  EXPECT_GE(f.took, milliseconds(2900));
}

// A transfer that receives nothing for the stall limit fails, whatever the
// stage: half a body and then silence, or a Content-Length beyond the bytes
// sent on a connection the server keeps open (both would otherwise wait for
// ever). A body that keeps trickling, however slowly and however long in
// all, is not stalled, and neither is a pause shorter than the limit.
TEST_F(NetTest, TransfersThatReceiveNothingForTheStallLimitFail) {
  ASSERT_EQ(ClientOptions{}.stall_timeout, seconds(60));
  ClientOptions o = TestOptions();
  o.stall_timeout = milliseconds(700);
  auto client = NewClient(o);
  const std::string body = RandomBytes(64 * 1024, 7);
  server_.Put("/f", body);
  const std::string stalled = "the transfer stalled: nothing received for 700 ms";

  server_.AddFault("/f", Fault::StallBodyUntilReleased(32 * 1024, 1));
  Fetched f = Fetch(*client, server_.URL("/f"));
  server_.Release();
  ASSERT_FALSE(f.status);
  EXPECT_EQ(f.status.error().text(), "Get \"" + server_.URL("/f") + "\": " + stalled);
  EXPECT_FALSE(f.status.error().is_cancelled());
  EXPECT_EQ(f.body.size(), 32u * 1024);
  EXPECT_GE(f.took, milliseconds(650));
  EXPECT_LT(f.took, kPrompt);

  Fault longer;
  longer.times = 1;
  longer.content_length = static_cast<int64_t>(body.size()) + 1000;
  longer.stall_after = static_cast<int64_t>(body.size());
  longer.stall_until_released = true;
  server_.AddFault("/f", longer);
  f = Fetch(*client, server_.URL("/f"));
  server_.Release();
  ASSERT_FALSE(f.status);
  EXPECT_NE(f.status.error().text().find(stalled), std::string::npos) << f.status.error().text();
  EXPECT_EQ(f.body, body);
  EXPECT_LT(f.took, kPrompt);

  // Slow but never silent: 64 KiB at 32 KiB/s takes two seconds, in slices
  // every 50 ms.
  server_.AddFault("/f", Fault::Slow(32 * 1024, 1));
  f = Fetch(*client, server_.URL("/f"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.body, body);
  EXPECT_GE(f.took, milliseconds(1500));
  // A pause shorter than the limit.
  server_.AddFault("/f", Fault::StallBody(1000, milliseconds(300), 1));
  f = Fetch(*client, server_.URL("/f"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.body, body);
}

// A request on a connection kept alive from an earlier one makes no new
// connection, and its limits are those of a connected transfer all the
// same: silence fails as a stall, and a body that keeps coming for longer
// than the connect limit is not a connect that timed out.
TEST_F(NetTest, KeptAliveConnectionsHaveTheStallLimitAndNoConnectLimit) {
  ClientOptions o = TestOptions();
  o.connect_timeout = milliseconds(1000);
  o.stall_timeout = milliseconds(700);
  auto client = NewClient(o);
  const std::string body = RandomBytes(64 * 1024, 9);
  server_.Put("/f", body);
  server_.Put("/warm", "w");
  const std::string stalled = "the transfer stalled: nothing received for 700 ms";

  // 64 KiB at 32 KiB/s: two seconds of steady bytes.
  ASSERT_TRUE(Fetch(*client, server_.URL("/warm")).status);
  server_.AddFault("/f", Fault::Slow(32 * 1024, 1));
  Fetched f = Fetch(*client, server_.URL("/f"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.body, body);
  EXPECT_GE(f.took, milliseconds(1500));
  EXPECT_EQ(server_.ConnectionCount(), 1) << "the second request made a connection of its own";

  ASSERT_TRUE(Fetch(*client, server_.URL("/warm")).status);
  EXPECT_EQ(server_.ConnectionCount(), 1);
  server_.AddFault("/f", Fault::StallBodyUntilReleased(32 * 1024, 1));
  f = Fetch(*client, server_.URL("/f"));
  server_.Release();
  ASSERT_FALSE(f.status);
  EXPECT_EQ(f.status.error().text(), "Get \"" + server_.URL("/f") + "\": " + stalled);
  EXPECT_EQ(f.body.size(), 32u * 1024);
  EXPECT_LT(f.took, kPrompt);
  EXPECT_EQ(server_.ConnectionCount(), 1);
}

TEST_F(NetTest, CancellationAbortsPromptly) {
  std::string big = RandomBytes(4 << 20);
  server_.Put("/stall-head", big);
  server_.Put("/stall-body", big);
  server_.Put("/slow", big);
  server_.AddFault("/stall-head", Fault::StallHeadersUntilReleased());
  server_.AddFault("/stall-body", Fault::StallBodyUntilReleased(100000));
  server_.AddFault("/slow", Fault::Slow(200000));
  // No header time-out gets in the way here.
  ClientOptions o = TestOptions();
  o.response_header_timeout = seconds(60);
  auto client = NewClient(o);

  struct Case {
    const char* path;
    size_t cancel_after_bytes;  // 0: once the server has the request
  } cases[] = {{"/stall-head", 0}, {"/stall-body", 100000}, {"/slow", 50000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::stop_source stop;
    std::atomic<size_t> received{0};
    auto run = std::async(std::launch::async, [&] {
      return Fetch(*client, server_.URL(c.path), stop.get_token(),
                   [&](const Fetched& f) { received = f.body.size(); });
    });
    if (c.cancel_after_bytes == 0) {
      ASSERT_TRUE(server_.WaitForRequests(c.path, 1, seconds(10)));
    } else {
      auto deadline = Clock::now() + seconds(10);
      while (received < c.cancel_after_bytes && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      ASSERT_GE(received.load(), c.cancel_after_bytes);
    }
    std::this_thread::sleep_for(milliseconds(100));  // let the client settle into its wait
    auto asked = Clock::now();
    stop.request_stop();
    ASSERT_EQ(run.wait_for(kPrompt), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, kPrompt);
    Fetched f = run.get();
    ASSERT_FALSE(f.status);
    EXPECT_TRUE(f.status.error().is_cancelled());
    EXPECT_EQ(f.status.error().text(), "context canceled");
    EXPECT_LT(f.body.size(), big.size());
  }
  // The aborted connections are closed, not parked for reuse. (Wine's
  // WinHTTP finishes a blocked read before it lets go of a closed request,
  // so under Wine the stalled connections stay open until the server ends
  // them; the Get itself returns at once all the same.)
  bool closes_at_once = true;
#if defined(_WIN32)
  closes_at_once = !testsupport::UnderWine();
#endif
  if (closes_at_once) {
    auto deadline = Clock::now() + seconds(5);
    while (server_.OpenConnections() > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(server_.OpenConnections(), 0);
  }

  // A token that is already stopped sends nothing.
  std::stop_source done;
  done.request_stop();
  server_.ResetCounts();
  Fetched f = Fetch(*client, server_.URL("/slow"), done.get_token());
  ASSERT_FALSE(f.status);
  EXPECT_TRUE(f.status.error().is_cancelled());
  EXPECT_EQ(server_.RequestCount("/slow"), 0);
}

TEST_F(NetTest, HandlerErrorsAbortAndAreReturnedAsIs) {
  std::string big = RandomBytes(8 << 20);
  server_.Put("/big", big);
  // A kind of the caller's own: the client keeps the handler's error whole.
  constexpr common::ErrorKind kDiskFull{"test: disk full"};
  struct Case {
    const char* name;
    bool fail_head;
  } cases[] = {{"head handler", true}, {"body handler", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t got = 0;
    common::Status s = client_->Get(
        {}, server_.URL("/big"),
        [&](const ResponseHead&) -> common::Status {
          if (c.fail_head) return common::Fail(common::Error("head says no"));
          return {};
        },
        [&](std::string_view chunk) -> common::Status {
          got += chunk.size();
          if (got > 100000)
            return common::Fail(common::Error("disk full", kDiskFull));
          return {};
        });
    ASSERT_FALSE(s);
    if (c.fail_head) {
      EXPECT_EQ(s.error().text(), "head says no");
      EXPECT_EQ(got, 0u);
    } else {
      EXPECT_EQ(s.error().text(), "disk full");
      EXPECT_EQ(s.error().kind(), kDiskFull);
      EXPECT_LT(got, big.size());
    }
  }
  Fetched f = Fetch(*client_, server_.URL("/big"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_TRUE(f.body == big);
}

TEST_F(NetTest, ReusesConnectionsAcrossRequestsAndThreads) {
  server_.Put("/a", "alpha");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Fetch(*client_, server_.URL("/a")).status);
  EXPECT_EQ(server_.ConnectionCount(), 1);

  // 32 threads at once, a few requests each: every answer correct, and far
  // fewer connections than requests.
  server_.ResetCounts();
  std::string body = RandomBytes(300000, 7);
  server_.Put("/obj", body);
  constexpr int kThreads = 32, kEach = 4;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          Fetched f = Fetch(*client_, server_.URL("/obj"));
          if (f.status && f.body == body) {
            ++ok;
          } else {
            ADD_FAILURE() << ErrorText(f.status) << " after " << f.body.size() << " bytes";
          }
        }
      });
    }
  }
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_EQ(server_.RequestCount("/obj"), kThreads * kEach);
  EXPECT_LE(server_.ConnectionCount(), 33);  // 32 plus the warm one from above
}

// A kept-alive connection that the server closed while it sat idle is
// replaced by a new one without the caller seeing an error.
TEST_F(NetTest, SurvivesConnectionsClosedWhileIdle) {
  server_.Put("/a", "alpha");
  Fault closing;
  closing.close_silently = true;
  server_.AddFault("/a", closing);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Fetched f = Fetch(*client_, server_.URL("/a"));
    ASSERT_TRUE(f.status) << ErrorText(f.status);
    EXPECT_EQ(f.body, "alpha");
    // Let the close reach the client before the next request.
    auto deadline = Clock::now() + seconds(5);
    while (server_.OpenConnections() > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  EXPECT_EQ(server_.ConnectionCount(), 5);
  EXPECT_EQ(server_.RequestCount("/a"), 5);

  // A reused connection that dies with the request on it is retried once on
  // a new connection (the request is a GET, safe to repeat); a new
  // connection that dies is an error.
  server_.ClearFaults();
  server_.ResetCounts();
  ASSERT_TRUE(Fetch(*client_, server_.URL("/a")).status);
  server_.AddFault("/a", Fault::Drop(1));
  Fetched f = Fetch(*client_, server_.URL("/a"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.body, "alpha");
  EXPECT_EQ(server_.RequestCount("/a"), 3);
  EXPECT_EQ(server_.ConnectionCount(), 2);
  server_.AddFault("/a", Fault::Drop(1));
  EXPECT_FALSE(Fetch(*NewClient(TestOptions()), server_.URL("/a")).status);
}

TEST_F(NetTest, KeepsAtMostTheIdleLimitAndClosesIdleConnections) {
#if defined(_WIN32)
  if (testsupport::UnderWine()) {
    GTEST_SKIP() << "Wine's WinHTTP keeps idle connections for the whole process (not per "
                    "session) and closes them on its own 30 s timer";
  }
#endif
  ClientOptions o = TestOptions();
  o.max_idle_per_host = 2;
  o.idle_lifetime = milliseconds(300);
  auto client = NewClient(o);
  server_.Put("/s", "s");
  server_.AddFault("/s", Fault::StallHeaders(milliseconds(300)));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] { EXPECT_TRUE(Fetch(*client, server_.URL("/s")).status); });
    }
  }
  EXPECT_EQ(server_.ConnectionCount(), 6);
  auto wait_open = [&](int want) {
    auto deadline = Clock::now() + seconds(5);
    while (server_.OpenConnections() != want && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return server_.OpenConnections();
  };
  // Four are closed at once, two stay for reuse, and those close when idle
  // too long.
  EXPECT_EQ(wait_open(2), 2);
  EXPECT_EQ(wait_open(0), 0);
}

// The kernel's view of the kept-alive connection shows the keep-alive
// timer: `ss -o` prints "timer:(keepalive,29sec,0)" for it.
TEST_F(NetTest, SetsTheTcpKeepAlivePeriod) {
#if defined(_WIN32)
  // Under Wine the sockets are Linux's: the test host asks ss.
  auto run = [](const std::vector<std::string>& argv) { return testsupport::RunOnHost(argv); };
#else
  if (access("/usr/bin/ss", X_OK) != 0 && access("/bin/ss", X_OK) != 0) {
    GTEST_SKIP() << "ss (iproute2) is not installed";
  }
  auto run = [](const std::vector<std::string>& argv) { return testsupport::RunCommand(argv); };
#endif
  server_.Put("/f", "x");
  struct Case {
    std::chrono::milliseconds period;
    int low, high;  // seconds left on the timer just after the request
  } cases[] = {{ClientOptions{}.keepalive_period, 20, 30}, {seconds(7), 1, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period.count());
    ClientOptions o = TestOptions();
    o.keepalive_period = c.period;
    auto client = NewClient(o);
    server_.ResetCounts();
    ASSERT_TRUE(Fetch(*client, server_.URL("/f")).status);
    auto r = run({"ss", "-tno", "state", "established",
                  "( dport = :" + std::to_string(server_.port()) + " )"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    size_t at = r.out.find("timer:(keepalive,");
#if defined(_WIN32)
    if (at == std::string::npos && testsupport::UnderWine()) {
      GTEST_SKIP() << "Wine's WinHTTP does not take WINHTTP_OPTION_TCP_KEEPALIVE";
    }
#endif
    ASSERT_NE(at, std::string::npos) << r.out;
    int left = atoi(r.out.c_str() + at + strlen("timer:(keepalive,"));
    EXPECT_GE(left, c.low) << r.out;
    EXPECT_LE(left, c.high) << r.out;
  }
}

TEST(NetNginxTest, DownloadsFromNginx) {
  testsupport::TempDir root;
  std::string big = RandomBytes(5 << 20, 3);
  root.Write("objects/ab/big", big);
  for (int i = 0; i < 32; ++i)
    root.Write("objects/small/" + std::to_string(i), "small " + std::to_string(i));
  testsupport::NginxServer nginx(root.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  auto client = NewClient(TestOptions());

  Fetched f = Fetch(*client, nginx.URL("/objects/ab/big"));
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.head.status_text, "200 OK");
  EXPECT_EQ(f.head.content_length, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(f.body == big);
  EXPECT_GT(f.chunks, 1);

  f = Fetch(*client, nginx.URL("/objects/none"));
  ASSERT_TRUE(f.status);
  EXPECT_EQ(f.head.status_text, "404 Not Found");

  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 32; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          Fetched g = Fetch(*client, nginx.URL("/objects/small/" + std::to_string(t)));
          if (g.status && g.body == "small " + std::to_string(t)) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok, 96);
  // nginx's connection serial numbers show reuse: far fewer than requests.
  std::set<std::string> connections;
  auto log = nginx.AccessLog(98, seconds(5));
  for (const auto& line : log) connections.insert(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(log.size(), 98u);
  EXPECT_LE(connections.size(), 33u);
}

// HTTPS against nginx with a private CA: verification is on, and HTTP/2
// answers get the same status texts as HTTP/1.1 ones.
TEST(NetTlsTest, DownloadsOverHttpsAndVerifiesTheServer) {
  testsupport::TempDir root;
  root.Write("www/objects/a", "secure bytes");
  testsupport::TestCertificate cert;
  std::string error;
  ASSERT_TRUE(testsupport::MakeTestCertificate(root.path(), {}, &cert, &error)) << error;
  // Under Wine two things are missing: its certificate check matches no IP
  // address of a certificate (so the server is addressed by name, which
  // the certificate has too), and its WinHTTP has no HTTP/2.
  bool wine = false;
#if defined(_WIN32)
  wine = testsupport::UnderWine();
#endif
  auto url = [&](const testsupport::NginxServer& nginx, std::string_view path) {
    return wine ? "https://localhost:" + std::to_string(nginx.port()) + std::string(path)
                : nginx.URL(path);
  };
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    testsupport::NginxServer nginx(root / "www", "", testsupport::NginxTls{cert, http2});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    // Without the private CA the server is not trusted. (Asked first: Wine
    // shares kept-alive connections between clients, also TLS ones.)
    Fetched f = Fetch(*NewClient(TestOptions()), url(nginx, "/objects/a"));
    ASSERT_FALSE(f.status);
    EXPECT_EQ(f.head_calls, 0);
    EXPECT_TRUE(f.status.error().text().starts_with("Get \"" + url(nginx, "/objects/a") + "\": "))
        << f.status.error().text();

    ClientOptions o = TestOptions();
    o.ca_file = cert.cert.string();
    auto client = NewClient(o);
    f = Fetch(*client, url(nginx, "/objects/a"));
    ASSERT_TRUE(f.status) << ErrorText(f.status);
    EXPECT_EQ(f.body, "secure bytes");
    EXPECT_EQ(f.head.status_text, "200 OK");
    f = Fetch(*client, url(nginx, "/objects/none"));
    ASSERT_TRUE(f.status) << ErrorText(f.status);
    EXPECT_EQ(f.head.status_text, "404 Not Found");
    auto log = nginx.AccessLog(2, seconds(5));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find(http2 && !wine ? "HTTP/2.0" : "HTTP/1.1"), std::string::npos) << log[0];
  }
}

// Proxy tests: the proxy is taken from the environment when the client is
// made, and loopback hosts bypass it. To reach a loopback server through
// the proxy, it is addressed by another name of a loopback address.
class NetProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env_.Unset(v);
    }
    ASSERT_TRUE(proxy_.ok()) << proxy_.error();
  }
  std::unique_ptr<Client> EnvClient() {
    ClientOptions o = TestOptions();
    o.proxy_from_environment = true;
    return NewClient(o);
  }
  testsupport::ScopedEnv env_;
  testsupport::TinyProxy proxy_;
};

TEST_F(NetProxyTest, GoesThroughTheProxyFromTheEnvironment) {
  testsupport::LoopbackName alias = testsupport::LoopbackAlias();
  if (!alias.found()) GTEST_SKIP() << "no host name other than localhost resolves to loopback here";
  FaultServer server(alias.address);
  server.Put("/p", "via proxy");
  std::string url = server.URLWithHost(alias.name, "/p");
  struct Case {
    const char* variable;
    const char* no_proxy;
    bool proxied;
  } cases[] = {
      {"HTTP_PROXY", nullptr, true},
      {"http_proxy", nullptr, true},
      {"HTTP_PROXY", "other.example", true},
      {"HTTP_PROXY", "*", false},
      {"http_proxy", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " NO_PROXY=" + (c.no_proxy ? c.no_proxy : "(unset)"));
    testsupport::ScopedEnv env;
    env.Set(c.variable, proxy_.URL());
    if (c.no_proxy) env.Set("NO_PROXY", c.no_proxy);
    auto client = EnvClient();
    size_t before = proxy_.ForwardedRequests().size();
    int served = server.RequestCount("/p");
    Fetched f = Fetch(*client, url);
    ASSERT_TRUE(f.status) << ErrorText(f.status);
    EXPECT_EQ(f.body, "via proxy");
    EXPECT_EQ(server.RequestCount("/p"), served + 1);
    // tinyproxy writes its log line around the time it answers.
    std::vector<std::string> forwarded;
    for (int i = 0; i < 100; ++i) {
      forwarded = proxy_.ForwardedRequests();
      if (!c.proxied || forwarded.size() > before) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (c.proxied) {
      ASSERT_EQ(forwarded.size(), before + 1) << proxy_.Log();
      EXPECT_EQ(forwarded.back(), "GET " + url + " HTTP/1.1");
    } else {
      EXPECT_EQ(forwarded.size(), before);
    }
  }
  // NO_PROXY naming the host, with a proxy that does not exist: direct.
  testsupport::ScopedEnv env;
  env.Set("HTTP_PROXY", "127.0.0.1:" + std::to_string(testsupport::FreePort()));
  env.Set("no_proxy", alias.name);
  Fetched f = Fetch(*EnvClient(), url);
  EXPECT_TRUE(f.status) << ErrorText(f.status);
}

TEST_F(NetProxyTest, LoopbackHostsBypassTheProxy) {
  FaultServer server;
  server.Put("/p", "direct");
  // A proxy that refuses connections: only a direct request can succeed.
  std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    testsupport::ScopedEnv env;
    env.Set("HTTP_PROXY", dead).Set("HTTPS_PROXY", dead);
    Fetched f = Fetch(*EnvClient(), server.URLWithHost(host, "/p"));
    ASSERT_TRUE(f.status) << ErrorText(f.status);
    EXPECT_EQ(f.body, "direct");
  }
  // The same with the real proxy: it sees nothing.
  testsupport::ScopedEnv env;
  env.Set("HTTP_PROXY", proxy_.URL());
  ASSERT_TRUE(Fetch(*EnvClient(), server.URL("/p")).status);
  EXPECT_TRUE(proxy_.ForwardedRequests().empty());
  // And with the setting off, the environment is ignored altogether.
  testsupport::LoopbackName alias = testsupport::LoopbackAlias();
  if (alias.found()) {
    FaultServer aliased(alias.address);
    aliased.Put("/p", "x");
    env.Set("HTTP_PROXY", dead);
    auto client = NewClient(TestOptions());  // proxy_from_environment = false
    EXPECT_TRUE(Fetch(*client, aliased.URLWithHost(alias.name, "/p")).status);
  }
}

// Our FaultServer standing in for the proxy shows the request exactly as
// the client sends it to a proxy: absolute form and no extra headers. A
// redirect to a loopback address then goes direct, as each hop gets its own
// proxy decision. No name is looked up: the client resolves only the
// proxy's address.
TEST_F(NetProxyTest, ProxyRequestsAreAbsoluteFormWithOnlyHost) {
  FaultServer fake_proxy;
  FaultServer direct;
  direct.Put("/d", "direct answer");
  fake_proxy.Put("/p", "proxied answer");
  fake_proxy.AddFault("/hop", Fault::Redirect(direct.URL("/d")));
  env_.Set("HTTP_PROXY", fake_proxy.URL());
  auto client = EnvClient();

  Fetched f = Fetch(*client, "http://files.example:8080/p");
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.body, "proxied answer");
  auto seen = fake_proxy.Requests("/p");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://files.example:8080/p");
  auto headers = OurHeaders(seen[0]);
  ASSERT_EQ(headers.size(), 1u) << "unexpected header " << headers.back().first;
  EXPECT_EQ(headers[0].first, "Host");
  EXPECT_EQ(headers[0].second, "files.example:8080");

  f = Fetch(*client, "http://files.example/hop");
  ASSERT_TRUE(f.status) << ErrorText(f.status);
  EXPECT_EQ(f.body, "direct answer");
  ASSERT_EQ(direct.Requests("/d").size(), 1u);
  EXPECT_EQ(direct.Requests("/d")[0].target, "/d");
  EXPECT_EQ(fake_proxy.RequestCount("/d"), 0);
}

// HTTPS through the proxy is a CONNECT tunnel; the proxy's answer to
// CONNECT is not the response, and a short header limit still passes.
TEST_F(NetProxyTest, HttpsGoesThroughAConnectTunnel) {
  testsupport::LoopbackName alias = testsupport::LoopbackAlias();
  if (!alias.found() || alias.address != "127.0.0.1") {
    GTEST_SKIP() << "no host name other than localhost resolves to 127.0.0.1 here";
  }
  testsupport::TempDir root;
  root.Write("www/t", "tunnelled");
  testsupport::TestCertificate cert;
  std::string error;
  ASSERT_TRUE(testsupport::MakeTestCertificate(root.path(), {alias.name}, &cert, &error)) << error;
  testsupport::NginxServer nginx(root / "www", "", testsupport::NginxTls{cert, true});
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  env_.Set("HTTPS_PROXY", proxy_.URL());
  env_.Set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  ClientOptions o = TestOptions();
  o.proxy_from_environment = true;
  o.ca_file = cert.cert.string();
  o.response_header_timeout = seconds(2);
  auto client = NewClient(o);
  std::string url = "https://" + alias.name + ":" + std::to_string(nginx.port()) + "/t";
  for (int i = 0; i < 2; ++i) {
    Fetched f = Fetch(*client, url);
    ASSERT_TRUE(f.status) << ErrorText(f.status);
    EXPECT_EQ(f.head.status_text, "200 OK");
    EXPECT_EQ(f.body, "tunnelled");
  }
  std::vector<std::string> forwarded;
  for (int i = 0; i < 100 && forwarded.empty(); ++i) {
    forwarded = proxy_.ForwardedRequests();
    if (forwarded.empty()) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_FALSE(forwarded.empty()) << proxy_.Log();
  EXPECT_EQ(forwarded[0],
            "CONNECT " + alias.name + ":" + std::to_string(nginx.port()) + " HTTP/1.1");
}

TEST_F(NetProxyTest, ProxyFailuresAreClientErrors) {
  testsupport::LoopbackName alias = testsupport::LoopbackAlias();
  if (!alias.found()) GTEST_SKIP() << "no host name other than localhost resolves to loopback here";
  std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  env_.Set("HTTP_PROXY", dead);
  std::string url = "http://" + alias.name + ":1/x";
  Fetched f = Fetch(*EnvClient(), url);
  ASSERT_FALSE(f.status);
  EXPECT_TRUE(f.status.error().text().starts_with("Get \"" + url + "\": "))
      << f.status.error().text();
}

}  // namespace
}  // namespace net
