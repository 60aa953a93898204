/*
 * Checks news decoding, the bounded fetch and the cache-then-network delivery, from pure functions
 * up to whole runs. The decoding tests hand text and an address straight to parseNews and compare
 * the result as a payload. The fetch and delivery tests run a real client against a local
 * FaultServer, setting its document and faults before each call; loops over cases clear the faults
 * first, so that none carries over. The delivery fixture adds a temporary install folder and
 * collects the payloads in order, so a test can check how many events were sent, what they held
 * and which bytes the cache file has.
 */
#include "launcher/news.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "testsupport/fault_server.h"
#include "testsupport/ports.h"
#include "testsupport/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Fault;
using testsupport::FaultServer;
using testsupport::ReadFileForTest;
using testsupport::TempDir;

const std::string kNewsURL = "http://files.example:8080/launcher/news.json";

// A document of `n` entries titled "1", "2", ...
std::string Entries(int n) {
  json items = json::array();
  // Each title gives the entry's position, so a test can tell which end of a long list was cut.
  for (int i = 1; i <= n; ++i) items.push_back({{"title", std::to_string(i)}});
  // The inner pair starts with a string, so the JSON library builds an object with one member, not
  // an array.
  return json{{"items", items}}.dump();
}

// One comparison per case covers parseNews, the link rule and newsJSON together.
TEST(ParseNewsTest, Documents) {
  struct Case {
    const char* name;
    std::string doc;
    const char* want;  // the payload as JSON text, or nullptr when refused
  };
  const Case cases[] = {
      {"no items member", R"({})", R"({"base":"http://files.example:8080/launcher/news.json",
        "items":null})"},
      {"null items", R"({"items":null})", R"({"base":"http://files.example:8080/launcher/news.json",
        "items":null})"},
      {"empty list stays a list", R"({"items":[]})",
       R"({"base":"http://files.example:8080/launcher/news.json","items":[]})"},
      {"every entry gets all seven members; null counts as missing",
       R"({"items":[{"title":"T","tag":null},null]})",
       R"({"base":"http://files.example:8080/launcher/news.json","items":[
         {"title":"T","date":"","tag":"","text":"","body":"","image":"","link":""},
         {"title":"","date":"","tag":"","text":"","body":"","image":"","link":""}]})"},
      {"members in any letter case, others ignored, base replaced",
       R"({"ITEMS":[{"Title":"T","DATE":"1 May","tAg":"event","Text":"t","BODY":"<p>b</p>",
         "Image":"img/a.png","LINK":"//cdn.example/story","extra":5}],
         "Base":"http://evil.example/","version":2})",
       R"({"base":"http://files.example:8080/launcher/news.json","items":[
         {"title":"T","date":"1 May","tag":"event","text":"t","body":"<p>b</p>",
          "image":"http://files.example:8080/launcher/img/a.png",
          "link":"http://cdn.example/story"}]})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"items\":[]}",
       R"({"base":"http://files.example:8080/launcher/news.json","items":[]})"},
      {"links of other schemes become empty, the entry stays",
       R"j({"items":[{"title":"x","link":"mailto:a@b.c","image":"javascript:alert(1)"},
         {"link":"ftp://f.example/a"},{"link":"  HTTPS://Shop.Example/Offer  "}]})j",
       R"({"base":"http://files.example:8080/launcher/news.json","items":[
         {"title":"x","date":"","tag":"","text":"","body":"","image":"","link":""},
         {"title":"","date":"","tag":"","text":"","body":"","image":"","link":""},
         {"title":"","date":"","tag":"","text":"","body":"","image":"",
          "link":"https://shop.example/Offer"}]})"},
      {"a number where a text belongs", R"({"items":[{"title":5}]})", nullptr},
      {"an entry that is not an object", R"({"items":["x"]})", nullptr},
      {"items not a list", R"({"items":{}})", nullptr},
      {"base not a text", R"({"items":[],"base":1})", nullptr},
      {"not JSON", "<html>", nullptr},
      {"not an object", "[]", nullptr},
      {"null document", "null", nullptr},
      {"empty body", "", nullptr},
      {"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}", nullptr},
      {"invalid UTF-8 in a text", "{\"items\":[{\"title\":\"\xFF\"}]}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = parseNews(c.doc, kNewsURL);
    if (c.want == nullptr) {
      EXPECT_FALSE(feed.has_value());
      continue;
    }
    // ASSERT leaves the whole test, which keeps the next line from dereferencing a feed that is
    // not there.
    ASSERT_TRUE(feed.has_value()) << feed.error().text();
    EXPECT_EQ(newsJSON(*feed), json::parse(c.want));
  }
}

TEST(ParseNewsTest, ThirtyEntriesKept) {
  auto feed = parseNews(Entries(31), kNewsURL);
  ASSERT_TRUE(feed.has_value());
  // 31 entries go in; the checks on both ends show that entry 31 was dropped and not entry 1.
  ASSERT_EQ(feed->Items->size(), 30u);
  EXPECT_EQ(feed->Items->front().Title, "1");
  EXPECT_EQ(feed->Items->back().Title, "30");
  // The boundary from the other side: a list of exactly 30 loses nothing.
  EXPECT_EQ(parseNews(Entries(30), kNewsURL)->Items->size(), 30u);
}

// A feed whose member "x" holds arrays nested so that the document is
// `depth` levels deep.
std::string Nested(size_t depth) {
  // The outer object is one level and the arrays are the other depth - 1: a depth of 3 gives
  // "x":[[]]. The depth must be at least 1, since the unsigned subtraction would wrap at 0.
  return R"({"items":[],"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         R"(,"y":1})";
}

TEST(ParseNewsTest, DeepNestingRefusedWithoutExhaustingTheStack) {
  // The limit itself is still accepted and one level more is refused, which pins the comparison
  // exactly.
  EXPECT_TRUE(parseNews(Nested(common::kJSONDepthLimit), kNewsURL).has_value());
  EXPECT_FALSE(parseNews(Nested(common::kJSONDepthLimit + 1), kNewsURL).has_value());
  // Within the fetch limit, and deep enough that copying the parsed tree
  // used to run out of stack.
  const std::string deep = Nested(kFetchLimit / 2 - 16);
  // Each array level costs two bytes. For an even limit the brackets take kFetchLimit - 34 bytes
  // and the remaining text 23, so the document ends 11 bytes below what fetch accepts.
  ASSERT_LE(deep.size(), static_cast<size_t>(kFetchLimit));
  auto feed = parseNews(deep, kNewsURL);
  ASSERT_FALSE(feed.has_value());
  // The message is checked too, so that a refusal for some other reason does not pass as the depth
  // check.
  EXPECT_NE(feed.error().text().find("nested too deeply"), std::string::npos)
      << feed.error().text();
}

TEST(ParseNewsTest, NewsAddressWrittenBackAndRequired) {
  auto feed = parseNews("{}", "HTTP://Files.Example:8080/launcher/news.json");
  ASSERT_TRUE(feed.has_value());
  EXPECT_EQ(feed->Base, "http://files.example:8080/launcher/news.json");
  // The document is valid here, so only the space in the host can cause the refusal.
  EXPECT_FALSE(parseNews("{}", "http://bad host/news.json").has_value());
  // A document that is not JSON is refused before the address is looked at.
  auto bad = parseNews("x", "http://bad host/news.json");
  ASSERT_FALSE(bad.has_value());
  // Both inputs are bad, and only the error text tells which one was reported.
  EXPECT_NE(bad.error().text().find("parse"), std::string::npos) << bad.error().text();
}

// Gives each test its own server and client. The default limit of 15 s is generous, so that only
// tests passing a shorter one are meant to run into it.
class FetchTest : public ::testing::Test {
 protected:
  common::Result<std::string> Fetch(std::chrono::milliseconds limit = 15s,
                                    std::stop_token stop = {}) {
    return fetch(*client_, stop, server_.URL("/news.json"), limit);
  }
  FaultServer server_;
  // Declared after the server and therefore destroyed before it.
  std::unique_ptr<net::Client> client_ = net::NewClient();
};

TEST_F(FetchTest, BodyOfExactlyTheCapAndOneByteMore) {
  const std::string cap(kFetchLimit, 'n');
  server_.Put("/news.json", cap);
  auto body = Fetch();
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(*body, cap);

  // With a length the size can be known from the headers, while a chunked body shows it only as it
  // is read; the cap has to hold both ways.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    server_.ClearFaults();
    Fault f;
    f.chunked = chunked;
    server_.AddFault("/news.json", f);
    server_.Put("/news.json", cap + "n");
    body = Fetch();
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().text(), "news: the feed is too large");
  }
}

TEST_F(FetchTest, StatusOtherThan200) {
  struct Case {
    Fault fault;
    const char* want;
  };
  // An unusual reason phrase shows that the error quotes the status line and not a built-in table
  // of names.
  Fault teapot = Fault::Status(418);
  teapot.reason = "Short And Stout";
  const Case cases[] = {
      {Fault::Status(404), "news: the server answered 404 Not Found"},
      {Fault::Status(503), "news: the server answered 503 Service Unavailable"},
      {Fault::Status(204), "news: the server answered 204 No Content"},
      {Fault::Status(206), "news: the server answered 206 Partial Content"},
      {teapot, "news: the server answered 418 Short And Stout"},
  };
  // The document exists, so the errors in the loop come from the faults. Even 204 and 206, which
  // are success codes, must be refused.
  server_.Put("/news.json", "{}");
  for (const Case& c : cases) {
    server_.ClearFaults();
    server_.AddFault("/news.json", c.fault);
    auto body = Fetch();
    ASSERT_FALSE(body.has_value()) << c.want;
    EXPECT_EQ(body.error().text(), c.want);
  }
  server_.ClearFaults();
  server_.Remove("/news.json");
  // A document that is really absent gives the same text as the injected 404.
  EXPECT_EQ(Fetch().error().text(), "news: the server answered 404 Not Found");
}

TEST_F(FetchTest, PlainGetWithNoHeadersAddedAndRedirectsFollowed) {
  server_.Put("/news.json", "{}");
  server_.AddFault("/old.json", Fault::Redirect("/news.json"));
  // Calls fetch directly because the fixture's helper always asks for /news.json.
  auto body = fetch(*client_, {}, server_.URL("/old.json"), 15s);
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(*body, "{}");
  // These are the requests that reached the redirect's target, so the method and headers checked
  // are those sent after the redirect was followed.
  auto seen = server_.Requests("/news.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
#if defined(_WIN32)
  // WinHTTP announces keep-alive on every request of its own accord.
  std::erase_if(seen[0].headers, [](const auto& h) {
    return h.first == "Connection" && h.second == "Keep-Alive";
  });
#endif
  ASSERT_EQ(seen[0].headers.size(), 1u) << seen[0].headers.back().first;
  EXPECT_EQ(seen[0].headers[0].first, "Host");
}

TEST_F(FetchTest, TimeLimitCoversHeadersAndBody) {
  server_.Put("/news.json", std::string(2000, 'n'));
  // The first fault holds back the start of the answer and the second draws out its body, so a
  // limit that covered only one phase would fail one of the two rounds.
  for (Fault f : {Fault::StallHeaders(10s), Fault::Slow(200)}) {
    server_.ClearFaults();
    server_.AddFault("/news.json", f);
    auto started = std::chrono::steady_clock::now();
    auto body = Fetch(500ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(body.error().Is(common::ErrorKind::kDeadline)) << body.error().text();
    // The lower bound leaves 50 ms of tolerance below the 500 ms limit. The upper bound is well
    // under the 10 s header stall, so in that round it was the limit and not the server that ended
    // the wait.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s);
  }
  // Within the limit, a slow body arrives whole.
  server_.ClearFaults();
  server_.AddFault("/news.json", Fault::Slow(20000));
  EXPECT_TRUE(Fetch(10s).has_value());
}

TEST_F(FetchTest, CallerStopIsCancellationNotDeadline) {
  server_.AddFault("/news.json", Fault::StallHeadersUntilReleased());
  std::stop_source stop;
  std::jthread stopper([&] {
    // Waits until the request has arrived, so that the stop meets a call in flight and not one
    // that has yet to begin.
    server_.WaitForRequests("/news.json", 1, 10s);
    stop.request_stop();
  });
  // The 30 s limit lies far beyond the expected stop, which keeps the two ways of ending apart.
  auto body = Fetch(30s, stop.get_token());
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().is_cancelled()) << body.error().text();
  EXPECT_FALSE(body.error().Is(common::ErrorKind::kDeadline));
  server_.Release();
}

// deliverNews against a real server, observed as the payloads the page
// would receive.
class DeliverNewsTest : public ::testing::Test {
 protected:
  // deliverNews does not create the data folder, so without this no cache could be written.
  void SetUp() override { fs::create_directories(dir_ / ".quillfen"); }

  std::vector<json> Deliver(bool installed = true, std::chrono::milliseconds limit = 15s) {
    std::vector<json> sent;
    NewsSource src{client_.get(), url_, installed, dir_.path(), limit};
    // The callback runs on this thread before deliverNews returns, so the list needs no lock and
    // is complete when it is returned.
    deliverNews(src, [&](const json& j) { sent.push_back(j); });
    return sent;
  }
  fs::path Cache() const { return newsCachePath(dir_.path()); }
  static std::vector<std::string> Titles(const json& payload) {
    std::vector<std::string> out;
    // The marker keeps a null list apart from an empty one, which gives no titles at all.
    if (payload["items"].is_null()) return {"<null>"};
    for (const auto& i : payload["items"]) out.push_back(i["title"]);
    return out;
  }

  // The news server is down: nothing listens on the port.
  void ServerDown() {
    // Takes effect for later Deliver calls, which read url_ each time.
    url_ = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/launcher/news.json";
  }

  FaultServer server_;
  // Initialized from server_, which must therefore stay declared above it.
  std::string url_ = server_.URL("/launcher/news.json");
  TempDir dir_;
  std::unique_ptr<net::Client> client_ = net::NewClient();
};

TEST_F(DeliverNewsTest, FreshNewsSentAndCachedWithItsMark) {
  const std::string doc = "\xEF\xBB\xBF{\"items\":[{\"title\":\"fresh\"}]}";
  server_.Put("/launcher/news.json", doc);
  auto sent = Deliver();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Titles(sent[0]), std::vector<std::string>{"fresh"});
  EXPECT_EQ(sent[0]["base"], server_.URL("/launcher/news.json"));
  // The comparison includes the byte-order mark, so a cache written back from the decoded feed
  // would fail.
  EXPECT_EQ(ReadFileForTest(Cache()), doc);

  // Next start: the cached copy first, then the fresh one.
  server_.Put("/launcher/news.json", R"({"items":[{"title":"newer"}]})");
  sent = Deliver();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Titles(sent[0]), std::vector<std::string>{"fresh"});
  EXPECT_EQ(Titles(sent[1]), std::vector<std::string>{"newer"});
  EXPECT_EQ(ReadFileForTest(Cache()), R"({"items":[{"title":"newer"}]})");
}

// Each bad answer in turn, then a good one; with and without a cache.
TEST_F(DeliverNewsTest, BadAnswersThenAGoodOne) {
  const std::string path = "/launcher/news.json";
  struct Step {
    const char* name;
    std::function<void()> serve;
  };
  // The steps act only when serve is called, so both loops below can replay the same list. The
  // first body is one byte over the cap, and the last stalls for 5 s against a limit of 400 ms.
  const Step bad[] = {
      {"too large", [&] { server_.Put(path, std::string(kFetchLimit + 1, ' ')); }},
      {"not JSON", [&] { server_.Put(path, "<html>oops</html>"); }},
      {"404", [&] { server_.Remove(path); }},
      {"slow beyond the limit",
       [&] {
         server_.Put(path, R"({"items":[{"title":"late"}]})");
         server_.AddFault(path, Fault::StallHeaders(5s));
       }},
  };
  // No cache: every failure sends exactly the empty feed.
  for (const Step& s : bad) {
    SCOPED_TRACE(s.name);
    server_.ClearFaults();
    s.serve();
    auto sent = Deliver(true, 400ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], json::parse(R"({"base":"","items":null})"));
    // A failed fetch must not leave a cache behind, or the next round would send cached news.
    EXPECT_FALSE(fs::exists(Cache()));
  }
  server_.ClearFaults();
  // Besides showing recovery after the failures, this delivery writes the cache that the second
  // loop relies on.
  server_.Put(path, R"({"items":[{"title":"good"}]})");
  auto sent = Deliver(true, 400ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Titles(sent[0]), std::vector<std::string>{"good"});

  // With that cache: every failure sends exactly the cached news.
  for (const Step& s : bad) {
    SCOPED_TRACE(s.name);
    server_.ClearFaults();
    s.serve();
    sent = Deliver(true, 400ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Titles(sent[0]), std::vector<std::string>{"good"});
    // The bad answer must not have replaced the good copy.
    EXPECT_EQ(ReadFileForTest(Cache()), R"({"items":[{"title":"good"}]})");
  }
}

TEST_F(DeliverNewsTest, UndecodableCacheAndServerDownSendsNothing) {
  // A document cut off in the middle: the file exists, which rules out the empty feed, but it does
  // not decode, which rules out cached news.
  testsupport::WriteFileForTest(Cache(), "{\"items\":[");
  ServerDown();
  EXPECT_TRUE(Deliver().empty());
}

TEST_F(DeliverNewsTest, ServerDownSendsTheCacheOrTheEmptyFeed) {
  testsupport::WriteFileForTest(Cache(), R"({"items":[{"title":"cached"}]})");
  ServerDown();
  auto sent = Deliver();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Titles(sent[0]), std::vector<std::string>{"cached"});

  // With the file gone, the same call falls back to the empty feed.
  fs::remove(Cache());
  sent = Deliver();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Titles(sent[0]), std::vector<std::string>{"<null>"});
  EXPECT_EQ(sent[0]["base"], "");
}

TEST_F(DeliverNewsTest, NotInstalledNeverReadsOrWritesTheCache) {
  testsupport::WriteFileForTest(Cache(), R"({"items":[{"title":"cached"}]})");
  server_.Put("/launcher/news.json", R"({"items":[{"title":"fresh"}]})");
  auto sent = Deliver(false);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Titles(sent[0]), std::vector<std::string>{"fresh"});
  // The cached and served titles differ, so reading the cache would show in the payload and
  // writing it would show here.
  EXPECT_EQ(ReadFileForTest(Cache()), R"({"items":[{"title":"cached"}]})");

  // Server down: the empty feed, although a cache file is there.
  server_.Remove("/launcher/news.json");
  sent = Deliver(false);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Titles(sent[0]), std::vector<std::string>{"<null>"});

  fs::remove(Cache());
  server_.Put("/launcher/news.json", R"({"items":[]})");
  Deliver(false);
  // The data folder is there and the fetch can succeed, so only the installed flag keeps the file
  // from being made.
  EXPECT_FALSE(fs::exists(Cache()));
}

}  // namespace
}  // namespace launcher
