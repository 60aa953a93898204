// Rows of the servers: each answer a broken or hostile server can give
// (a connection reset in the middle of the body, a body without end, a
// wrong Content-Length, an HTML page where an object belongs, a gzip object
// that inflates past its size, a redirect loop, a redirect to another
// scheme), for an object, for the release list, and for the news and
// client-text documents. Each row ends in its message with the folder, the
// state file and the caches intact; with the fault gone the next run (or
// fetch) completes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "launcher/client_text.h"
#include "launcher/news.h"
#include "matrix_fixture.h"
#include "net/http.h"
#include "testsupport/fault_server.h"
#include "testsupport/release.h"
#include "update/internal.h"

namespace matrix {
namespace {

using namespace std::chrono_literals;
using testsupport::Fault;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

constexpr char kHtml[] =
    "<!DOCTYPE html><html><head><title>Sign in to the hotel network</title></head>"
    "<body><p>Please accept the terms to continue.</p></body></html>\n";

// One way for a server to answer a request wrongly. `fault` builds the rule
// from the request's path and the bytes that belong there.
struct ServerRow {
  std::string name;
  std::function<Fault(const std::string& path, const std::string& bytes)> fault;
  int requests_per_attempt = 1;  // a redirect loop asks 11 times (10 hops) per attempt
  // When set, the error's text must hold it.
  std::string cause;
};

// The stall rows' limit: long enough that a loaded machine never stalls a
// sound transfer, short enough that no row waits the real 60 s.
constexpr auto kShortStall = std::chrono::milliseconds(1500);
constexpr char kStallText[] = "the transfer stalled: nothing received for 1500 ms";

// The engine's HTTP client gets the short stall limit for one test.
class ShortStallLimit {
 public:
  ShortStallLimit() : saved_(update::internal::timing().transfer_stall) {
    update::internal::timing().transfer_stall = kShortStall;
  }
  ~ShortStallLimit() { update::internal::timing().transfer_stall = saved_; }

 private:
  std::chrono::milliseconds saved_;
};

std::vector<ServerRow> ServerRows() {
  return {
      {"ResetInTheMiddleOfTheBody",
       [](const std::string&, const std::string& b) {
         return Fault::CutAfter(static_cast<int64_t>(b.size() / 2));
       }},
      {"EndlessBody", [](const std::string&, const std::string&) { return Fault::Endless(); }},
      {"LengthShorterThanTheBody",
       [](const std::string&, const std::string& b) {
         Fault f;
         f.content_length = static_cast<int64_t>(b.size()) - 7;
         return f;
       }},
      {"LengthLongerThanTheBody",
       [](const std::string&, const std::string& b) {
         Fault f;
         f.content_length = static_cast<int64_t>(b.size()) + 4096;
         return f;
       }},
      {"HtmlPage",
       [](const std::string&, const std::string&) {
         Fault f;
         f.status = 200;
         f.body = kHtml;
         f.headers = {{"Content-Type", "text/html"}};
         return f;
       }},
      {"GzipThatInflatesPastItsSize",
       [](const std::string&, const std::string& b) {
         Fault f;
         f.status = 200;
         f.body = testsupport::Gzip(std::string(b.size() * 64 + (8 << 20), 'z'), 9);
         return f;
       }},
      {"RedirectLoop",
       [](const std::string& path, const std::string&) { return Fault::Redirect(path); }, 11},
      {"RedirectToAFile",
       [](const std::string&, const std::string&) { return Fault::Redirect("file:///etc/passwd"); }},
      {"RedirectToFtp",
       [](const std::string&, const std::string&) {
         return Fault::Redirect("ftp://127.0.0.1:21/objects");
       }},
      // The connection stays open and nothing more comes, until the server
      // stops at the end of the test.
      {"StallBeforeTheHeaders",
       [](const std::string&, const std::string&) {
         Fault f;
         f.stall_until_released = true;
         return f;
       },
       1, kStallText},
      {"StallInTheMiddleOfTheBody",
       [](const std::string&, const std::string& b) {
         Fault f;
         f.stall_after = static_cast<int64_t>(b.size() / 2);
         f.stall_until_released = true;
         return f;
       },
       1, kStallText},
  };
}

std::string RowName(const ::testing::TestParamInfo<ServerRow>& info) { return info.param.name; }

class ObjectFaultTest : public MatrixTest, public ::testing::WithParamInterface<ServerRow> {};

// The fault hits one object, plain and gzip-compressed; the other files of
// the release arrive. Faults that a second attempt may cure are retried
// four times, those that prove the object wrong end at once; either way the
// step ends with the file's path and the cause, nothing half written stays
// behind, and the next run completes.
TEST_P(ObjectFaultTest, EndsInItsMessageAndTheNextRunCompletes) {
  const ServerRow& row = GetParam();
  ShortStallLimit stall;
  Files v1 = {{"version.dat", "v1"}, {"data/plain.bin", "old plain"}, {"data/text.txt", "old"}};
  Files v2 = {{"version.dat", "v2"},
              {"data/plain.bin", testsupport::Noise(50000, 7)},
              {"data/text.txt", std::string(60000, 't') + "end\n"}};
  for (const std::string victim : {"data/plain.bin", "data/text.txt"}) {
    SCOPED_TRACE(victim);
    Release(v1, "1");
    fs::remove_all(install_ / "data");
    fs::remove(install_ / ".quillfen/state.json");
    ASSERT_EQ(RunAndMessages().back(), "Ready to play");
    Release(v2, "2");
    const std::string path = ObjectPath(v2[victim]);
    ASSERT_EQ(path.ends_with(".gz"), victim == "data/text.txt") << "the publisher's choice changed";
    const std::string served = testsupport::ReadFileForTest(release_ / path.substr(6));
    server_.AddFault(path, row.fault(path, served));
    server_.ResetCounts();

    const auto started = std::chrono::steady_clock::now();
    update::RunResult r = Engine();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(r.state, "error");
    EXPECT_TRUE(r.message.starts_with("The update stopped: " + victim + ": ")) << r.message;
    const int requests = server_.RequestCount(path);
    EXPECT_EQ(requests % row.requests_per_attempt, 0) << requests;
    const int attempts = requests / row.requests_per_attempt;
    // Every row's cause is its own: printed for the report's table.
    std::printf("[row] %s %s (%d attempts): %s\n", row.name.c_str(), victim.c_str(), attempts,
                r.message.c_str());
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 4);
    if (!row.cause.empty()) {
      EXPECT_TRUE(Contains(r.message, row.cause)) << r.message;
      EXPECT_EQ(attempts, 4) << "a stall is retried like any transfer that failed";
    }
    if (Contains(r.message, "does not match the release list")) {
      EXPECT_EQ(attempts, 1) << "a wrong object is not fetched again";
    }
    ExpectIntact(v1, v2);
    ExpectNextRunCompletes(v2);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ObjectFaultTest, ::testing::ValuesIn(ServerRows()), RowName);

class ReleaseListFaultTest : public MatrixTest, public ::testing::WithParamInterface<ServerRow> {};

// The same answers for the signature and for the release list: the run
// shows "Cannot reach the update server", downloads nothing and keeps the
// folder, the state and the copies of the last good release list.
TEST_P(ReleaseListFaultTest, EndsOfflineWithNothingChanged) {
  const ServerRow& row = GetParam();
  ShortStallLimit stall;
  Files v1 = {{"version.dat", "v1"}, {"data/a.bin", "old a"}};
  Files v2 = {{"version.dat", "v2"}, {"data/a.bin", "new a"}};
  for (const std::string name : {"manifest.sig", "manifest.json.gz"}) {
    SCOPED_TRACE(name);
    Release(v1, "1");
    ASSERT_EQ(RunAndMessages().back(), "Ready to play");
    Release(v2, "2");
    const fs::path data = install_ / ".quillfen";
    const std::string state = testsupport::ReadFileForTest(data / "state.json");
    const std::string sig = testsupport::ReadFileForTest(data / "manifest.sig");
    const std::string list = testsupport::ReadFileForTest(data / "manifest.json");
    const std::string path = "/game/" + name;
    server_.AddFault(path, row.fault(path, testsupport::ReadFileForTest(release_ / name)));
    server_.ResetCounts();

    const auto started = std::chrono::steady_clock::now();
    update::RunResult r = Engine();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(r.state, "offline");
    EXPECT_EQ(r.message, "Cannot reach the update server");
    std::printf("[row] %s %s: %s\n", row.name.c_str(), name.c_str(), r.error.text().c_str());
    EXPECT_FALSE(r.error.text().empty());
    if (!row.cause.empty()) EXPECT_TRUE(Contains(r.error.text(), row.cause)) << r.error.text();
    EXPECT_EQ(Installed(), v1);
    EXPECT_EQ(testsupport::ReadFileForTest(data / "state.json"), state);
    EXPECT_EQ(testsupport::ReadFileForTest(data / "manifest.sig"), sig);
    EXPECT_EQ(testsupport::ReadFileForTest(data / "manifest.json"), list);
    ExpectIntact(v1, v2);
    ExpectNextRunCompletes(v2);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReleaseListFaultTest, ::testing::ValuesIn(ServerRows()), RowName);

class DocumentFaultTest : public MatrixTest, public ::testing::WithParamInterface<ServerRow> {
 protected:
  void SetUp() override {
    MatrixTest::SetUp();
    net::ClientOptions options;
    options.stall_timeout = kShortStall;
    client_ = net::NewClient(options);
  }
  std::unique_ptr<net::Client> client_;
};

// The news and the client texts, from the same kind of server: a broken
// answer never replaces the cached copy, the page gets the cached news and
// nothing else, the client texts come from the cache, every fetch ends
// within its limit; once the server is sound both are fresh again.
TEST_P(DocumentFaultTest, CachesStandInAndStayWhole) {
  const ServerRow& row = GetParam();
  const std::string news_v1 = R"({"items":[{"title":"Old news"}]})";
  const std::string news_v2 = R"({"items":[{"title":"Patch day"}]})";
  const std::string texts_v1 = R"({"strings":{"Copyright":"(c) 2026"}})";
  const std::string texts_v2 = R"({"strings":{"Copyright":"(c) 2027"}})";
  const fs::path dir = install_.path();

  launcher::NewsSource news;
  news.client = client_.get();
  news.url = server_.URL("/news.json");
  news.installed = true;
  news.dir = dir;
  news.limit = 15s;
  auto deliver = [&] {
    std::vector<std::string> titles;
    launcher::deliverNews(news, [&](const nlohmann::json& feed) {
      titles.push_back(feed["items"].is_array() && !feed["items"].empty()
                           ? feed["items"][0]["title"].get<std::string>()
                           : "<empty>");
    });
    return titles;
  };
  auto texts = [&] {
    auto t = launcher::loadClientTexts(*client_, std::stop_token{}, dir, server_.URL("/texts.json"));
    return t && t->Strings.count("Copyright") ? t->Strings["Copyright"] : "<none>";
  };

  // The caches of an earlier good day.
  server_.Put("/news.json", news_v1);
  server_.Put("/texts.json", texts_v1);
  ASSERT_EQ(deliver(), std::vector<std::string>{"Old news"});
  ASSERT_EQ(texts(), "(c) 2026");
  const std::string news_cache = testsupport::ReadFileForTest(launcher::newsCachePath(dir));
  const std::string texts_cache = testsupport::ReadFileForTest(launcher::clientTextCachePath(dir));
  ASSERT_EQ(news_cache, news_v1);
  ASSERT_EQ(texts_cache, texts_v1);

  server_.Put("/news.json", news_v2);
  server_.Put("/texts.json", texts_v2);
  for (const std::string path : {"/news.json", "/texts.json"}) {
    std::string bytes = path == "/news.json" ? news_v2 : texts_v2;
    server_.AddFault(path, row.fault(path, bytes));
  }
  const auto started = std::chrono::steady_clock::now();
  for (const std::string path : {"/news.json", "/texts.json"}) {
    auto got = launcher::fetch(*client_, std::stop_token{}, server_.URL(path), 15s);
    std::printf("[row] %s %s: %s\n", row.name.c_str(), path.c_str(),
                got ? ("fetched " + std::to_string(got->size()) + " bytes").c_str()
                    : got.error().text().c_str());
    if (!row.cause.empty()) {
      EXPECT_TRUE(!got && Contains(got.error().text(), row.cause)) << path;
    }
  }
  EXPECT_EQ(deliver(), std::vector<std::string>{"Old news"}) << "only the cached news";
  EXPECT_EQ(texts(), "(c) 2026");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(testsupport::ReadFileForTest(launcher::newsCachePath(dir)), news_cache);
  EXPECT_EQ(testsupport::ReadFileForTest(launcher::clientTextCachePath(dir)), texts_cache);
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});

  server_.ClearFaults();
  EXPECT_EQ(deliver(), (std::vector<std::string>{"Old news", "Patch day"}));
  EXPECT_EQ(texts(), "(c) 2027");
  EXPECT_EQ(testsupport::ReadFileForTest(launcher::newsCachePath(dir)), news_v2);
}

INSTANTIATE_TEST_SUITE_P(Rows, DocumentFaultTest, ::testing::ValuesIn(ServerRows()), RowName);

}  // namespace
}  // namespace matrix
