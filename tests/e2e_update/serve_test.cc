// Tests of `quillfen-tool serve`, run as a child process on 127.0.0.1: what
// it serves and with which content type, what it refuses (other methods,
// folder listings, paths and symbolic links that lead out of the folder),
// and that SIGTERM and SIGINT stop it. (e2e_update_test installs from it.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Adjacent string literals join at compile time, so the path is the build folder's macro followed
// by the tool's place in it.
const std::string kTool = QUILLFEN_TEST_BINARY_DIR "/tools/quillfen-tool";

// A default Reply has status 0, which no expectation in this file accepts, so an answer that is
// missing or cut short fails the check that reads it.
struct Reply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// Sends one raw request (exactly as given) and reads the answer to the end.
Reply Send(int port, const std::string& request) {
  Reply r;
  const std::string all = testsupport::ExchangeRaw(port, request, std::chrono::seconds(10));
  // The first blank line ends the headers. The head is cut before it, so the last header line has
  // no "\r\n" after it, which Header has to allow for.
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  // "HTTP/1.1 " is nine characters, so in "HTTP/1.1 404 Not Found" the three digits start at index
  // 9. The size test keeps substr from throwing on a shorter head.
  if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
  return r;
}

// Asks for the connection to be closed, because Send reads until the answer ends. POST and PUT
// carry a one-byte body that matches their Content-Length; other methods send none. The target
// goes out exactly as written, so nothing on this side tidies "..", "//" or "%2e" before the
// server sees it.
Reply Request(int port, const std::string& method, const std::string& target) {
  const bool body = method == "POST" || method == "PUT";
  return Send(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        (body ? "Content-Length: 1\r\n" : "") + "Connection: close\r\n\r\n" +
                        (body ? "x" : ""));
}

// Looks the name up without regard to case and returns the first match's value in its original
// case, or "" when it is absent. The search runs on a lower-case copy of the same length, so a
// position found there is valid in r.head too.
std::string Header(const Reply& r, const std::string& name) {
  std::string lower = r.head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the name to the start of a line: "Type" does not match inside
  // "Content-Type", and the status line can never match.
  std::string key = "\r\n" + name + ":";
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  // For the last header this is npos; the count end - start is then still larger than what is
  // left, and substr stops at the end of the head.
  size_t end = r.head.find("\r\n", start);
  std::string v = r.head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  return v;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTool)) << kTool;
    // The served folder sits one level below work_, so secret.txt lies just beside it, where "..",
    // a link to the file and a link to the parent folder can each reach for it.
    root_ = work_ / "www";
    work_.Write("secret.txt", "outside the served folder");
    work_.Write("www/game/manifest.sig", "abcdef\n");
    work_.Write("www/game/manifest.json.gz", "\x1f\x8b not really");
    work_.Write("www/launcher/news.json", "{\"items\":[]}");
    work_.Write("www/index.html", "<p>hi</p>");
    work_.Write("www/art/logo.png", "PNG");
    work_.Write("www/art/s01.jpg", "JPG");
    work_.Write("www/objects/ab/abcd", std::string(300000, 'o'));
    // A relative link target counts from the link's own folder. This one leaves the served folder,
    // "up" leaves it in the middle of a path, and inside.sig stays within it and must still be
    // served.
    fs::create_symlink("../secret.txt", root_ / "out.txt");
    fs::create_symlink(work_.path(), root_ / "up");
    fs::create_symlink("game/manifest.sig", root_ / "inside.sig");
  }

  // Starts the server and returns its port (0 on failure).
  int Start(testsupport::Process& p) {
    std::string error;
    const fs::path log = work_ / "serve.log";
    // Port 0 lets the system choose a free port, so the real number has to be read from the
    // address the server prints.
    if (!p.Start({kTool, "serve", root_.string(), "--port", "0"}, log, {}, &error)) {
      ADD_FAILURE() << error;
      return 0;
    }
    // Waits up to about ten seconds (1000 rounds of 10 ms), but gives up as soon as the server
    // exits.
    for (int i = 0; i < 1000 && p.running(); ++i) {
      std::string out = testsupport::ReadFileForTest(log);
      size_t at = out.find("http://127.0.0.1:");
      // The closing "/\n" must be there as well, since the log may be read while the line is half
      // written and the port would lose digits.
      size_t end = out.find("/\n", at);
      if (at != std::string::npos && end != std::string::npos) {
        return std::atoi(out.substr(at + 17, end - at - 17).c_str());
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no address printed: " << testsupport::ReadFileForTest(log);
    return 0;
  }

  testsupport::TempDir work_;
  fs::path root_;
};

TEST_F(ServeTest, ServesFilesAndRefusesEverythingElse) {
  testsupport::Process p;
  const int port = Start(p);
  ASSERT_GT(port, 0);

  struct Row {
    std::string method, target;
    int status;
    std::string type;  // expected Content-Type when 200
    std::string body;  // expected body when 200
  };
  // A path that leads out of the folder gets 403 even though its target exists, while a missing
  // file or a folder gets 404. The encoded ".." must be refused like the plain one, and a refused
  // method gets 405 whether or not the file exists.
  std::vector<Row> rows = {
      {"GET", "/game/manifest.sig", 200, "text/plain; charset=utf-8", "abcdef\n"},
      {"GET", "/game/manifest.json.gz", 200, "application/gzip", "\x1f\x8b not really"},
      {"GET", "/launcher/news.json", 200, "application/json", "{\"items\":[]}"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<p>hi</p>"},
      {"GET", "/art/logo.png", 200, "image/png", "PNG"},
      {"GET", "/art/s01.jpg", 200, "image/jpeg", "JPG"},
      {"GET", "/objects/ab/abcd", 200, "application/octet-stream", std::string(300000, 'o')},
      {"GET", "/inside.sig", 200, "text/plain; charset=utf-8", "abcdef\n"},
      {"GET", "/game//./manifest.sig", 200, "text/plain; charset=utf-8", "abcdef\n"},
      {"GET", "/missing.txt", 404, "", ""},
      {"GET", "/game/", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/../secret.txt", 403, "", ""},
      {"GET", "/game/../../secret.txt", 403, "", ""},
      {"GET", "/%2e%2e/secret.txt", 403, "", ""},
      {"GET", "/out.txt", 403, "", ""},
      {"GET", "/up/secret.txt", 403, "", ""},
      {"POST", "/game/manifest.sig", 405, "", ""},
      {"DELETE", "/game/manifest.sig", 405, "", ""},
      {"PUT", "/game/new.txt", 405, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    Reply r = Request(port, row.method, row.target);
    EXPECT_EQ(r.status, row.status) << r.head;
    // Checked on refusals too: an error answer must not carry the secret's text either.
    EXPECT_EQ(r.body.find("outside the served folder"), std::string::npos);
    if (row.status == 200) {
      EXPECT_EQ(Header(r, "Content-Type"), row.type);
      EXPECT_EQ(r.body, row.body);
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "game/new.txt"));

  // HEAD gives the length without the body.
  Reply head = Request(port, "HEAD", "/objects/ab/abcd");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(Header(head, "Content-Length"), "300000");
  EXPECT_EQ(head.body, "");

  p.Signal(SIGTERM);
  std::optional<int> code = p.Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST_F(ServeTest, StopsOnInterrupt) {
  testsupport::Process p;
  const int port = Start(p);
  ASSERT_GT(port, 0);
  // An answered request shows the server at work before the signal arrives.
  EXPECT_EQ(Request(port, "GET", "/game/manifest.sig").status, 200);
  p.Signal(SIGINT);
  std::optional<int> code = p.Wait(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST_F(ServeTest, APortThatAnotherServerListensOnIsRefused) {
  // Another server on the port, one that even allows sharing it (as the
  // HTTP library's own sockets do): serve must not start beside it.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still zero, so bind picks a free one and getsockname below reads it back.
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 16), 0);
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  // A serve that started after all would keep running instead of exiting, hence the time limit.
  testsupport::CommandOptions quick;
  quick.timeout = 15s;
  testsupport::CommandResult r =
      testsupport::RunCommand({kTool, "serve", root_.string(), "--port", port}, quick);
  ::close(other);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillfen-tool: cannot listen on 127.0.0.1 port " + port +
                       ": the port is in use by another program (Address already in use)\n");

  // The same for a second serve on the port of a first.
  testsupport::Process first;
  const int first_port = Start(first);
  ASSERT_GT(first_port, 0);
  r = testsupport::RunCommand(
      {kTool, "serve", root_.string(), "--port", std::to_string(first_port)}, quick);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("the port is in use by another program"), std::string::npos) << r.err;
  // The refused second serve must leave the first one answering.
  EXPECT_EQ(Request(first_port, "GET", "/game/manifest.sig").status, 200);
}

TEST_F(ServeTest, UsageErrors) {
  // Only the first list names its type, which settles the element type for the others. Wrong
  // arguments exit with 2, whereas a serve that cannot start for other reasons exits with 1.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{kTool, "serve"},
        {kTool, "serve", root_.string(), "--port", "70000"},
        {kTool, "serve", root_.string(), "--port", "x"},
        {kTool, "serve", root_.string(), "--verbose"}}) {
    SCOPED_TRACE(argv.back());
    EXPECT_EQ(testsupport::RunCommand(argv).exit_code, 2);
  }
}

TEST_F(ServeTest, FailuresSayWhy) {
  work_.Write("a-file", "x");
  // A free port leaves the address as the only reason for listening to fail.
  const std::string port = std::to_string(testsupport::FreePort());
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // its beginning
  } cases[] = {
      {{(work_ / "none").string()},
       "quillfen-tool: cannot serve " + (work_ / "none").string() + ": No such file or directory"},
      {{(work_ / "a-file").string()},
       "quillfen-tool: cannot serve " + (work_ / "a-file").string() + ": it is not a folder"},
      {{root_.string(), "--bind", "999.1.1.1", "--port", port},
       "quillfen-tool: cannot listen on 999.1.1.1 port " + port +
           ": the address cannot be resolved ("},
      {{root_.string(), "--bind", "192.0.2.1", "--port", port},
       "quillfen-tool: cannot listen on 192.0.2.1 port " + port +
           ": the address is not one of this machine's ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    std::vector<std::string> argv = {kTool, "serve"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::CommandResult r = testsupport::RunCommand(argv);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.first_line)) << r.err;
    // The first line break is also the last character, so the message is exactly one line. Empty
    // output would pass here, as both sides would be npos, but fails the check above.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
