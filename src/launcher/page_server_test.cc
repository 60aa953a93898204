/*
 * Runs real page servers on loopback and checks their answers through httplib and, for an
 * unfinished request, through raw bytes. Tests get their server from Start, which splits the
 * returned address into the host, port and prefix that they build requests from. A started server
 * is never stopped, so it goes on running beside those of later tests, and all of them read the
 * one vector from TestFiles.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>

#include "launcher/page_server.h"
#include "testsupport/ports.h"

namespace launcher {
namespace {

const std::vector<EmbeddedFile>& TestFiles() {
  // Static because the server thread keeps a reference to this vector and answers with views into
  // its data until the process ends.
  static const std::vector<EmbeddedFile> files = {
      {"index.html", "<!doctype html><title>page</title>"},
      {"art/logo.png", "\x89PNG fake"},
  };
  return files;
}

// Gives the two digits without the percent sign, so 'a' becomes "61" and '7' becomes "37". The
// cast keeps a negative char from being widened to eight digits.
std::string EscapeByte(char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
  return buf;
}

struct Base {
  std::string host;
  int port = 0;
  std::string prefix;  // "/<hex>/"
};

Base Start() {
  auto url = StartPageServer(TestFiles());
  EXPECT_TRUE(url.has_value());
  std::smatch m;
  std::string s = *url;
  // Group 1 is the port and group 2 the prefix with both its slashes; 16 random bytes make the 32
  // hex digits.
  EXPECT_TRUE(std::regex_match(s, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/))")))
      << s;
  return Base{"127.0.0.1", std::stoi(m[1]), m[2]};
}

TEST(PageServerTest, ServesOnlyUnderThePrefix) {
  Base b = Start();
  httplib::Client c(b.host, b.port);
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
  // httplib does not follow redirects unless told to, so the 301 answers are seen here as they
  // are. The "../" case begins with the prefix and is turned down by its ".." element.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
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

TEST(PageServerTest, EachStartHasItsOwnPortAndPrefix) {
  Base a = Start();
  Base b = Start();
  // Both listeners are still open at this point, so the system cannot have given them the same
  // port.
  EXPECT_NE(a.port, b.port);
  EXPECT_NE(a.prefix, b.prefix);
  httplib::Client c(b.host, b.port);
  auto res = c.Get(a.prefix);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(PageServerTest, ClientThatNeverFinishesItsHeaderIsCutOff) {
  Base b = Start();
  // The empty line that ends a header is missing, so the wrong Host is never judged and only the
  // time limit can end the request.
  std::string partial = "GET " + b.prefix + " HTTP/1.1\r\nHost: x\r\n";
  auto start = std::chrono::steady_clock::now();
  // The server gives up on the request: it may say so with a 4xx status,
  // but it never serves the page, and it closes the connection.
  std::string got = testsupport::ExchangeRaw(b.port, partial, std::chrono::seconds(30));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 4")) << got;
  EXPECT_EQ(got.find("<title>page</title>"), std::string::npos) << got;
  // The lower bound leaves a second of slack under kPageHeaderSeconds; the upper one stays below
  // the 30 seconds given to the exchange.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(25));
}

}  // namespace
}  // namespace launcher
