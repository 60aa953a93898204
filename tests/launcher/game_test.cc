// The game integration of the launcher through the application object: the
// published client texts merged into the string table at the end of update
// runs (kept by an ordinary run, restored and merged again by a repair, the
// cache standing in when the texts server fails), the news as the page
// receives it, and the game options through the real page bridge in a real
// web view under Xvfb.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/files.h"
#include "launcher/app.h"
#include "launcher/config.h"
#include "launcher/page_bridge.h"
#include "launcher/pages.h"
#include "launcher_fixture.h"
#include "testsupport/env.h"
#include "testsupport/fault_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb.h"
#include "update/internal.h"
#include "update/state.h"
#include "webview/bind.h"
#include "webview/webview.h"

namespace launcher_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::App;
using launcher::PageBridge;
using testsupport::Fault;
using testsupport::FaultServer;
using testsupport::TempDir;

constexpr char kTable[] =
    "// Tarnwick strings\r\n"
    "Copyright {(c) old}\r\n"
    "Game_Window_Title\t{Tarnwick}  // the title bar\r\n"
    "Other {kept}\r\n";

// An installed application object over a RecordingHost, with private XDG
// folders, a game with a string table, and the texts and news addresses on
// the same fault server as the release.
class GameTest : public InstalledAppTest {
 protected:
  void SetUp() override {
    InstalledAppTest::SetUp();
    app_.cfg.ClientText = server_.URL("/texts.json");
    app_.cfg.News = server_.URL("/news.json");
    // An installed copy has its data folder from the installation on.
    fs::create_directories(install_ / ".quillfen");
  }

  void ServeGame() {
    MakeGame(game_.path(), 7);
    testsupport::WriteFileForTest(game_ / "System/StrTable.txt", kTable);
    TempDir release;
    Publish(game_.path(), release.path(), "2.0.0");
    ServeRelease(server_, release.path());
    app_.cfg.Files = server_.URL("/game/");
  }

  std::vector<std::string> Run(bool full = false) { return RunAndMessages(full); }

  std::string Table() {
    auto text = common::ReadFile(install_ / "System/StrTable.txt");
    return text ? *text : "<missing>";
  }

  std::vector<Event> News() {
    std::vector<Event> out;
    for (auto& e : host_.Events()) {
      if (e.name == "news") out.push_back(e);
    }
    return out;
  }

};

TEST_F(GameTest, ClientTextsArePatchedKeptAndRestoredByARepair) {
  ServeGame();
  server_.Put("/texts.json",
              R"({"Strings":{"Copyright":"(c) 2026 Quillfen $1","Game_Window_Title":"Tarnwick Live",)"
              R"("SvrDownLoad":"has {brace}"}})");
  const std::string patched =
      "// Tarnwick strings\r\n"
      "Copyright {(c) 2026 Quillfen $1}\r\n"
      "Game_Window_Title\t{Tarnwick Live}  // the title bar\r\n"
      "Other {kept}\r\n";
  const std::vector<std::string> unchanged = {"Looking for updates", "Checking the game files",
                                              "Ready to play"};

  EXPECT_EQ(Run(), (std::vector<std::string>{"Looking for updates", "Checking the game files",
                                             "Downloading 5 files", "Ready to play"}));
  EXPECT_EQ(Table(), patched);
  auto state = update::LoadState(install_.path());
  ASSERT_TRUE(state.Files.count("System/StrTable.txt"));
  EXPECT_TRUE(state.Files.at("System/StrTable.txt").Patched);
  EXPECT_TRUE(fs::exists(install_ / ".quillfen/client-text.json"));
  EXPECT_FALSE(fs::exists(install_ / "System/StrTable.txt.qln-text"));

  // An ordinary run keeps the patched table: nothing is downloaded.
  EXPECT_EQ(Run(), unchanged);
  EXPECT_EQ(Table(), patched);

  // The texts server fails: the cache stands in, the table stays patched.
  server_.Remove("/texts.json");
  EXPECT_EQ(Run(), unchanged);
  EXPECT_EQ(Table(), patched);
  EXPECT_TRUE(update::LoadState(install_.path()).Files.at("System/StrTable.txt").Patched);

  // A repair finds the table different from the release, downloads it and
  // merges the (cached) texts again.
  EXPECT_EQ(Run(true), (std::vector<std::string>{"Looking for updates", "Checking every game file",
                                                 "Downloading 1 files", "Ready to play"}));
  EXPECT_EQ(Table(), patched);
  EXPECT_EQ(Run(), unchanged);

  // New texts reach the patched table on the next ordinary run.
  server_.Put("/texts.json", R"({"strings":{"Copyright":"(c) 2027"}})");
  EXPECT_EQ(Run(), unchanged);
  EXPECT_EQ(Table(),
            "// Tarnwick strings\r\n"
            "Copyright {(c) 2027}\r\n"
            "Game_Window_Title\t{Tarnwick Live}  // the title bar\r\n"
            "Other {kept}\r\n");
}

TEST_F(GameTest, WithoutTextsTheTableIsTheReleasesAndNotMarked) {
  ServeGame();
  server_.Put("/texts.json", R"({"strings":{"Copyright":7}})");  // not a document of texts
  Run();
  EXPECT_EQ(Table(), kTable);
  EXPECT_FALSE(update::LoadState(install_.path()).Files.at("System/StrTable.txt").Patched);
  EXPECT_FALSE(fs::exists(install_ / ".quillfen/client-text.json"));
}

// The news as the page sees it: for each served answer, the "news" events
// that one loadNews call sends, in order. Broken feeds give the empty feed
// while there is no cache; once a feed was good, its cached copy comes
// first and a broken fetch adds nothing.
TEST_F(GameTest, NewsEventsForEachKindOfAnswer) {
  const std::string good =
      R"({"items":[{"title":"Patch day","date":"2026-12-20","tag":"Update","text":"New maps",)"
      R"("image":"img/a.jpg","link":"/news/a","body":"<p>Hi</p>"}]})";
  const nlohmann::json empty = {{"items", nullptr}, {"base", ""}};

  struct Step {
    const char* what;
    std::function<void()> serve;
    std::vector<std::string> expect;  // "empty", "good" for each event
  };
  std::vector<Step> steps = {
      {"too large", [&] { server_.Put("/news.json", "[" + std::string(262200, ' ') + "]"); },
       {"empty"}},
      {"not JSON", [&] { server_.Put("/news.json", "<html>maintenance</html>"); }, {"empty"}},
      {"404", [&] { server_.Remove("/news.json"); }, {"empty"}},
      {"good", [&] { server_.Put("/news.json", good); }, {"good"}},
      {"404 with a cache", [&] { server_.Remove("/news.json"); }, {"good"}},
      {"good with a cache", [&] { server_.Put("/news.json", good); }, {"good", "good"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.serve();
    size_t before = News().size();
    int requests = server_.RequestCount("/news.json");
    ASSERT_TRUE(launcher::page::loadNews(app_));
    // The fetch ends, then at most one more event follows at once.
    ASSERT_TRUE(host_.WaitFor([&] { return server_.RequestCount("/news.json") > requests; }, 10s));
    ASSERT_TRUE(host_.WaitFor([&] { return News().size() >= before + step.expect.size(); }, 10s));
    std::this_thread::sleep_for(300ms);
    host_.Drain();
    auto news = News();
    ASSERT_EQ(news.size() - before, step.expect.size());
    for (size_t i = 0; i < step.expect.size(); ++i) {
      const auto& data = news[before + i].data;
      if (step.expect[i] == "empty") {
        EXPECT_EQ(data, empty);
      } else {
        ASSERT_TRUE(data["items"].is_array());
        ASSERT_EQ(data["items"].size(), 1u);
        EXPECT_EQ(data["items"][0]["link"], server_.URL("/news/a"));
        EXPECT_EQ(data["items"][0]["image"], server_.URL("/img/a.jpg"));
        EXPECT_EQ(data["base"], server_.URL("/news.json"));
      }
    }
  }
  EXPECT_EQ(*common::ReadFile(install_ / ".quillfen/news.json"), good);
}

// A feed that never answers ends after the launcher's 15-second limit in the
// empty feed; the page is never held.
TEST_F(GameTest, NewsThatNeverArrivesEndsInTheEmptyFeedAfterTheLimit) {
  server_.AddFault("/news.json", Fault::StallHeadersUntilReleased());
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(launcher::page::loadNews(app_));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(host_.WaitFor([&] { return !News().empty(); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 14s);
  server_.Release();
  host_.Drain();
  auto news = News();
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].data, (nlohmann::json{{"items", nullptr}, {"base", ""}}));
}

// ---- The options through the real bridge ----------------------------------------

class OptionsWindowTest : public GameTest {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    xvfb_ = testsupport::Xvfb::Start(&error).release();
    if (xvfb_ == nullptr) start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr) << *start_error_;
    GameTest::SetUp();
  }
  static testsupport::Xvfb* xvfb_;
  static std::string* start_error_;
};
testsupport::Xvfb* OptionsWindowTest::xvfb_ = nullptr;
std::string* OptionsWindowTest::start_error_ = nullptr;

TEST_F(OptionsWindowTest, PageReadsAndSavesTheOptionsFile) {
  testsupport::WriteFileForTest(install_ / "ClientOpt.txt",
                                "ESOP_Res = 4;\r\r\nESOP_MusicVol = 77;\r\r\nFOREIGN_Key = 3;\r\r\n");
  httplib::Server page;
  page.Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<!DOCTYPE html><script>
      window.onEvent = () => {};
      (async () => {
        const got = await window.getOptions();
        const saved = await window.saveOptions({ESOP_Res: 2, ESOP_Shadow: 0, ESOP_MusicVol: 5});
        const refused = await window.saveOptions({ESOP_Res: 99});
        let fraction = "";
        try { await window.saveOptions({ESOP_Res: 1.5}); } catch (e) { fraction = String(e); }
        window.report(JSON.stringify({got, saved, refused, fraction}));
      })();
    </script>)", "text/html");
    res.set_header("Connection", "close");
  });
  int port = page.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { page.listen_after_bind(); });

  webview::Options opt;
  opt.title = "options test";
  opt.allowed_origin = "http://127.0.0.1:" + std::to_string(port);
  auto host = webview::Create(opt);
  ASSERT_TRUE(host);
  PageBridge bridge(host.get());
  app_.setBridge(&bridge);
  ASSERT_TRUE(launcher::page::bindAll(app_, *host));
  std::atomic<bool> done{false};
  nlohmann::json seen;
  ASSERT_TRUE(webview::Bind(*host, "report", [&](std::string text) {
    seen = nlohmann::json::parse(text);
    done = true;
    bridge.close();
  }));
  host->Navigate(opt.allowed_origin + "/index.html");
  std::thread guard([&] {
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) bridge.close();
  });
  host->Run();
  guard.join();
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, false);
  bridge.detach();
  app_.setBridge(&bridge_);
  host.reset();
  page.stop();
  serving.join();

  ASSERT_TRUE(done);
  const auto& got = seen["got"];
  EXPECT_EQ(got["options"].size(), 19u);
  EXPECT_EQ(got["gameRunning"], false);
  EXPECT_EQ(got["values"]["ESOP_Res"], 4);
  EXPECT_EQ(got["values"]["ESOP_MusicVol"], 77);
  EXPECT_EQ(seen["saved"], "");
  EXPECT_TRUE(seen["refused"].get<std::string>().starts_with("The settings were not saved: "))
      << seen["refused"];
  EXPECT_FALSE(seen["fraction"].get<std::string>().empty());
  auto written = common::ReadFile(install_ / "ClientOpt.txt");
  ASSERT_TRUE(written);
  EXPECT_NE(written->find("ESOP_Res = 2;\r\r\n"), std::string::npos) << *written;
  EXPECT_NE(written->find("ESOP_Shadow = 0;\r\r\n"), std::string::npos) << *written;
  // A hidden option's given value is written as given (the page never sends
  // one); a foreign setting line is carried over.
  EXPECT_NE(written->find("ESOP_MusicVol = 5;\r\r\n"), std::string::npos) << *written;
  EXPECT_NE(written->find("FOREIGN_Key = 3;"), std::string::npos) << *written;
}

}  // namespace
}  // namespace launcher_test
