// Checks that the shared test servers really produce what tests rely on, at
// the wire level: a raw socket client sends requests and reads the bytes the
// servers answer, so a fault that silently stopped working would show here
// rather than as a confusing pass elsewhere.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "testsupport/env.h"
#include "testsupport/fault_server.h"
#include "testsupport/nginx.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/proxy.h"
#include "testsupport/temp_dir.h"

namespace testsupport {
namespace {

using std::chrono::milliseconds;

// A blocking client socket to 127.0.0.1:port with a receive time-out, so a
// broken server fails the test instead of hanging it.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) {
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
  }
  // Reads until the peer closes (or the receive time-out).
  std::string ReadToClose() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    closed_ = n == 0;
    return out;
  }
  // Reads one response with a Content-Length body.
  std::string ReadResponse() {
    std::string out;
    char buf[4096];
    for (;;) {
      size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = out.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
        if (out.size() >= end + 4 + len) return out;
      }
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string BodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST(FaultServerTest, ServesFilesWithKeepAliveAndRecordsRequests) {
  FaultServer server;
  server.Put("/a", "alpha");
  RawConn conn(server.port());
  ASSERT_TRUE(conn.connected());
  conn.Send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Probe: yes\r\n\r\n");
  std::string first = conn.ReadResponse();
  conn.Send(Get("/missing"));
  std::string second = conn.ReadResponse();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(first), "alpha");
  EXPECT_TRUE(second.starts_with("HTTP/1.1 404 Not Found\r\n")) << second;
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_EQ(server.RequestCount("/a"), 1);
  EXPECT_EQ(server.RequestCount("/missing"), 1);
  auto reqs = server.Requests("/a");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/a?x=1");
  EXPECT_EQ(reqs[0].Header("x-probe").value_or(""), "yes");
  EXPECT_FALSE(reqs[0].HasHeader("Accept-Encoding"));
  EXPECT_EQ(reqs[0].connection, 1);
}

// Each fault as the bytes on the wire show it.
TEST(FaultServerTest, FaultsOnTheWire) {
  struct Case {
    const char* name;
    Fault fault;
    std::string expect_start;  // start of the response
    std::string expect_body;   // bytes after the head, up to the close
  };
  const std::string file = "0123456789";
  std::vector<Case> cases = {
      {"status", Fault::Status(503), "HTTP/1.1 503 Service Unavailable\r\n",
       "503 Service Unavailable\n"},
      {"cut", Fault::CutAfter(4), "HTTP/1.1 200 OK\r\n", "0123"},
      {"extra", Fault::ExtraBytes("XYZ"), "HTTP/1.1 200 OK\r\n", "0123456789XYZ"},
      {"redirect", Fault::Redirect("/b"), "HTTP/1.1 302 Found\r\n", "302 Found\n"},
      {"slow", Fault::Slow(100), "HTTP/1.1 200 OK\r\n", file},
      {"stall body", Fault::StallBody(3, milliseconds(100)), "HTTP/1.1 200 OK\r\n", file},
      {"drop", Fault::Drop(), "", ""},
  };
  Fault reason = Fault::Status(404);
  reason.reason = "Nope";
  reason.body = "gone";
  cases.push_back({"reason", reason, "HTTP/1.1 404 Nope\r\n", "gone"});
  Fault chunked;
  chunked.chunked = true;
  cases.push_back({"chunked", chunked, "HTTP/1.1 200 OK\r\n", "a\r\n0123456789\r\n0\r\n\r\n"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    server.Put("/f", file);
    server.AddFault("/f", c.fault);
    RawConn conn(server.port());
    conn.Send("GET /f HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string got = conn.ReadToClose();
    EXPECT_TRUE(conn.closed());
    EXPECT_TRUE(got.starts_with(c.expect_start)) << got;
    EXPECT_EQ(BodyOf(got), c.expect_body);
    if (c.fault.chunked) {
      EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
    } else if (!c.expect_start.empty() && c.fault.status == 0) {
      EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos) << got;
    }
    if (!c.fault.location.empty()) {
      EXPECT_NE(got.find("Location: /b\r\n"), std::string::npos) << got;
    }
  }
}

TEST(FaultServerTest, RulesAreUsedUpInOrder) {
  FaultServer server;
  server.Put("/f", "ok");
  server.AddFault("/f", Fault::Status(503, 2));
  server.AddFault("/f", Fault::Status(404, 1));
  std::vector<std::string> heads;
  RawConn conn(server.port());
  for (int i = 0; i < 5; ++i) {
    conn.Send(Get("/f"));
    std::string r = conn.ReadResponse();
    heads.push_back(r.substr(0, r.find("\r\n")));
  }
  EXPECT_EQ(heads, (std::vector<std::string>{
                       "HTTP/1.1 503 Service Unavailable", "HTTP/1.1 503 Service Unavailable",
                       "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}));
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(FaultServerTest, StallUntilReleasedAndStopEndStalls) {
  FaultServer server;
  server.Put("/f", "body");
  server.AddFault("/f", Fault::StallHeadersUntilReleased(1));
  server.AddFault("/f", Fault::StallHeadersUntilReleased(1));
  auto answer = std::async(std::launch::async, [&] {
    RawConn conn(server.port());
    conn.Send(Get("/f"));
    return conn.ReadResponse();
  });
  ASSERT_TRUE(server.WaitForRequests("/f", 1, milliseconds(10000)));
  EXPECT_EQ(answer.wait_for(milliseconds(200)), std::future_status::timeout);
  server.Release();
  EXPECT_EQ(BodyOf(answer.get()), "body");

  // The second rule stalls again; Stop() must end it promptly.
  auto stalled = std::async(std::launch::async, [&] {
    RawConn conn(server.port());
    conn.Send(Get("/f"));
    return conn.ReadToClose();
  });
  ASSERT_TRUE(server.WaitForRequests("/f", 2, milliseconds(10000)));
  auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_EQ(stalled.get(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(NginxServerTest, ServesAFolder) {
  TempDir root;
  root.Write("objects/ab/abc", std::string(100000, 'x'));
  NginxServer nginx(root.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  RawConn conn(nginx.port());
  conn.Send(Get("/objects/ab/abc"));
  std::string ok = conn.ReadResponse();
  conn.Send(Get("/nothing"));
  std::string missing = conn.ReadResponse();
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok.substr(0, 200);
  EXPECT_EQ(BodyOf(ok), std::string(100000, 'x'));
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing.substr(0, 200);
  auto log = nginx.AccessLog(2, std::chrono::seconds(5));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, log[0].rfind(' ')), "GET /objects/ab/abc HTTP/1.1 200");
}

TEST(TinyProxyTest, ForwardsAndLogsRequests) {
  FaultServer server;
  server.Put("/p", "proxied");
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  RawConn conn(proxy.port());
  std::string target = server.URL("/p");
  conn.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string got = conn.ReadToClose();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  EXPECT_EQ(BodyOf(got), "proxied");
  EXPECT_EQ(server.RequestCount("/p"), 1);
  // tinyproxy may write its log line a moment after answering.
  std::vector<std::string> forwarded;
  for (int i = 0; i < 100 && forwarded.empty(); ++i) {
    forwarded = proxy.ForwardedRequests();
    if (forwarded.empty()) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(forwarded.size(), 1u) << proxy.Log();
  EXPECT_EQ(forwarded[0], "GET " + target + " HTTP/1.1");
}

// The alias must reach a server bound to its address, also through the
// proxy, which resolves the name itself.
TEST(TinyProxyTest, ReachesAServerByItsLoopbackAlias) {
  LoopbackName alias = LoopbackAlias();
  if (!alias.found()) GTEST_SKIP() << "no host name other than localhost resolves to loopback here";
  FaultServer server(alias.address);
  server.Put("/p", "aliased");
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  RawConn conn(proxy.port());
  conn.Send("GET " + server.URLWithHost(alias.name, "/p") + " HTTP/1.1\r\nHost: " + alias.name +
            "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(conn.ReadToClose()), "aliased");
  EXPECT_EQ(server.RequestCount("/p"), 1);
}

TEST(ProcessTest, RunCommandCapturesOutputAndExitCode) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    int code;
    std::string out, err;
  } cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
      {{"cat"}, "piped input", 0, "piped input", ""},
      {{"/bin/sh", "-c", "echo $QF_PROBE"}, "", 0, "set\n", ""},
      {{"/bin/sh", "-c", "kill -9 $$"}, "", 128 + 9, "", ""},
      // Input the child never reads must not kill the test with SIGPIPE.
      {{"/bin/sh", "-c", "exec 0<&-; echo closed"}, std::string(1 << 20, 'x'), 0, "closed\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    CommandOptions options;
    options.input = c.input;
    options.env["QF_PROBE"] = "set";
    CommandResult r = RunCommand(c.argv, options);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  CommandResult missing = RunCommand({"/nonexistent/program"});
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_FALSE(missing.error.empty());
}

// Under the sanitizer presets a child's UndefinedBehaviorSanitizer report
// must outlive the output its test keeps, from either kind of child.
TEST(ProcessTest, ChildOutputWithASanitizerReportIsKeptInTheReportFolder) {
  TempDir reports, logs;
  ScopedEnv env;
  env.Set("QUILLFEN_SANITIZER_REPORTS", reports.path().string());
  auto kept = [&] {
    std::vector<std::string> texts;
    for (const auto& e : std::filesystem::directory_iterator(reports.path())) {
      EXPECT_EQ(e.path().filename().string().rfind("sanitizer.child.", 0), 0u) << e.path();
      texts.push_back(ReadFileForTest(e.path()));
    }
    return texts;
  };
  const std::string report = "a.cc:3:5: runtime error: signed integer overflow";
  RunCommand({"/bin/sh", "-c", "echo fine; echo also fine >&2"});
  Process quiet;
  ASSERT_TRUE(quiet.Start({"/bin/sh", "-c", "echo fine"}, logs / "quiet.log"));
  quiet.Stop();
  EXPECT_TRUE(kept().empty()) << "output without a report was kept";

  RunCommand({"/bin/sh", "-c", "echo '" + report + "' >&2; exit 66"});
  EXPECT_EQ(kept(), std::vector<std::string>{report + "\n"});
  std::filesystem::remove_all(reports.path());
  std::filesystem::create_directory(reports.path());
  Process helper;
  ASSERT_TRUE(helper.Start({"/bin/sh", "-c", "echo '" + report + "' >&2"}, logs / "helper.log"));
  ASSERT_TRUE(helper.Wait(std::chrono::seconds(10)).has_value());
  helper.Stop();
  EXPECT_EQ(kept(), std::vector<std::string>{report + "\n"});
}

TEST(ScopedEnvTest, RestoresPreviousValues) {
  setenv("QF_A", "old", 1);
  unsetenv("QF_B");
  {
    ScopedEnv env;
    env.Set("QF_A", "new").Set("QF_B", "b").Unset("QF_A");
    EXPECT_EQ(getenv("QF_A"), nullptr);
    EXPECT_STREQ(getenv("QF_B"), "b");
  }
  EXPECT_STREQ(getenv("QF_A"), "old");
  EXPECT_EQ(getenv("QF_B"), nullptr);
  unsetenv("QF_A");
}

}  // namespace
}  // namespace testsupport
