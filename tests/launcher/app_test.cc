// The application object without a window: the page bridge, the page
// functions, the update run against releases made with quillfen-tool and
// served on 127.0.0.1, the self-replacement, the server probe and the game
// start. The host is a RecordingHost (launcher_fixture.h); the real window
// is tested in window_test.cc.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "common/files.h"
#include "crypto/crypto.h"
#include "launcher/app.h"
#include "launcher/client.h"
#include "launcher/config.h"
#include "launcher/folders.h"
#include "launcher/modes.h"
#include "launcher/page_bridge.h"
#include "launcher/pages.h"
#include "launcher/platform.h"
#include "launcher/self_replace.h"
#include "update/rate_limit.h"
#include "update/speed_setting.h"
#include "launcher/window.h"
#include "launcher_fixture.h"
#include "testsupport/env.h"
#include "testsupport/fault_server.h"
#include "testsupport/process.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"
#include "update/internal.h"
#include "update/state.h"
#include "winx/install_rules.h"
#include "winx/registry.h"

namespace launcher_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::App;
using launcher::PageBridge;
namespace page = launcher::page;
using testsupport::Fault;
using testsupport::FaultServer;
using testsupport::TempDir;

// A loopback listener that never accepts; with `backlog_full` its queue is
// filled so that further connects hang.
class Listener {
 public:
  explicit Listener(bool backlog_full = false) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, backlog_full ? 0 : 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (backlog_full) {
      // Fill the accept queue; later SYNs are dropped and connects hang.
      for (int i = 0; i < 8; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers_.push_back(c);
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  ~Listener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A port on 127.0.0.1 where nothing listens.
int RefusingPort() {
  int port;
  {
    Listener l;
    port = l.port();
  }
  return port;
}

// The installed application object of launcher_fixture.h, with a release
// of `game_` served from `server_`.
class AppTest : public InstalledAppTest {
 protected:
  void Serve(const std::string& version, uint32_t build = 7, const fs::path& launcher_file = {}) {
    TempDir release;
    Publish(game_.path(), release.path(), version, launcher_file);
    ServeRelease(server_, release.path());
    app_.cfg.Files = server_.URL("/game/");
  }

  std::string State() { return app_.state(); }
};

// ---- Small functions ---------------------------------------------------------

TEST(ClientVersion, ReadsBytesFourToSevenLittleEndian) {
  struct Case {
    std::string bytes;
    bool present;
    uint32_t want;
  } cases[] = {
      {"", false, 0},
      {std::string("QVER\x04\x03\x02\x01", 8), true, 16909060},
      {std::string("QVER\x04\x03\x02", 7), true, 0},
      {std::string("QVER\xff\xff\xff\xff", 8), true, 4294967295u},
      {std::string("QVER\x01\x00\x00\x00trailing", 16), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    TempDir dir;
    if (c.present) dir.Write("version.dat", c.bytes);
    EXPECT_EQ(launcher::clientVersion(dir.path().string()), c.want);
  }
  TempDir dir;
  fs::create_directories(dir / "version.dat");  // a folder: unreadable
  EXPECT_EQ(launcher::clientVersion(dir.path().string()), 0u);
}

TEST(OpenLink, OnlyHttpAndHttpsAddresses) {
  struct Case {
    std::string url;
    bool open;
  } cases[] = {
      {"http://", false},          {"https://", true},  // 8 characters
      {"http://x", true},          {"https://example.org/news", true},
      {"HTTP://example.org", false}, {"Https://example.org", false},
      {"file:///etc/passwd", false}, {"mailto:a@b.c", false},
      {"javascript:alert(1)", false}, {" http://example.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(page::linkAllowed(c.url), c.open);
  }
}

TEST(Debug, OnlyExactlyOneTurnsItOn) {
  EXPECT_TRUE(launcher::debugRequested("1"));
  for (const char* v : {"true", "01", "1 ", "", "yes", "0"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(launcher::debugRequested(v));
  }
  EXPECT_FALSE(launcher::debugRequested(nullptr));
}

TEST(Folders, LocalAppDataAndDefaultDir) {
  TempDir home;
  launcher::config cfg;
  cfg.Name = "Quillfen";
  struct Case {
    const char* local;
    const char* xdg;
    std::string want;
  } cases[] = {
      {"/srv/local", "/srv/xdg", "/srv/local"},
      {nullptr, "/srv/xdg", "/srv/xdg"},
      {nullptr, "relative/xdg", (home / ".local/share").string()},
      {nullptr, nullptr, (home / ".local/share").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testsupport::ScopedEnv env;
    env.Set("HOME", home.path().string());
    if (c.local) env.Set("LOCALAPPDATA", c.local); else env.Unset("LOCALAPPDATA");
    if (c.xdg) env.Set("XDG_DATA_HOME", c.xdg); else env.Unset("XDG_DATA_HOME");
    EXPECT_EQ(launcher::localAppData(), c.want);
    EXPECT_EQ(launcher::defaultDir(cfg), c.want + "/Programs/Quillfen");
  }
}

// ---- The bridge ----------------------------------------------------------------

TEST(Bridge, QueuesUntilReadyInOrderAndDropsAfterClose) {
  RecordingHost host;
  PageBridge bridge(&host);
  bridge.emit("news", {{"items", nlohmann::json::array()}});
  bridge.emit("state", {{"state", "checking"}});
  bridge.emit("progress", {{"Phase", "check"}, {"FilesDone", 1}});
  host.Drain();
  EXPECT_TRUE(host.Events().empty()) << "nothing reaches the page before pageReady";

  bridge.markReady();
  bridge.emit("state", {{"state", "ready"}, {"message", "quote \" and </script>"}});
  host.Drain();
  auto events = host.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "news");
  EXPECT_EQ(events[1].data["state"], "checking");
  EXPECT_EQ(events[2].name, "progress");
  EXPECT_EQ(events[3].data["message"], "quote \" and </script>");

  bridge.markReady();  // a reload: nothing queued, nothing delivered twice
  bridge.close();
  bridge.close();
  bridge.emit("state", {{"state", "error"}, {"message", "Download paused"}});
  host.Drain();
  EXPECT_EQ(host.Events().size(), 4u);
  EXPECT_EQ(host.Terminations(), 1);
  EXPECT_FALSE(bridge.dispatch([] {}));
}

TEST(Bridge, EventsFromManyThreadsKeepEachThreadsOrder) {
  RecordingHost host;
  PageBridge bridge(&host);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) bridge.emit("progress", {{"t", t}, {"i", i}});
    });
  }
  std::this_thread::sleep_for(5ms);
  bridge.markReady();  // while the threads are still emitting
  for (auto& th : threads) th.join();
  host.Drain();
  auto events = host.Events();
  ASSERT_EQ(events.size(), 800u);
  int next[4] = {0, 0, 0, 0};
  for (const auto& e : events) {
    int t = e.data["t"], i = e.data["i"];
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST(Bridge, DetachedBridgeNeverTouchesTheHost) {
  auto host = std::make_unique<RecordingHost>();
  PageBridge bridge(host.get());
  bridge.markReady();
  bridge.detach();
  host.reset();  // the host is gone; the bridge must not reach it
  bridge.emit("state", {{"state", "ready"}});
  bridge.close();
  EXPECT_FALSE(bridge.dispatch([] {}));
}

// ---- Page functions --------------------------------------------------------------

TEST_F(AppTest, SpeedLimitIsKeptInTheDataFolderAndReadLeniently) {
  const fs::path file = fs::path(app_.dir) / ".quillfen" / "settings.json";
  EXPECT_EQ(page::getSpeedLimit(app_), 0);
  EXPECT_EQ(page::setSpeedLimit(app_, 5000000), "");
  EXPECT_EQ(page::getSpeedLimit(app_), 5000000);
  EXPECT_EQ(testsupport::ReadFileForTest(file), "{\"limitRate\":5000000}\n");
  // A fresh launcher reads it back; a limit below the floor is raised to it.
  {
    launcher::App other;
    other.dir = app_.dir;
    EXPECT_EQ(other.speedLimit(), 5000000);
    ASSERT_TRUE(other.setSpeedLimit(1000));
    EXPECT_EQ(other.speedLimit(), update::RateLimiter::kMinRate);
  }
  // Other keys of the file stay; odd files give no limit.
  testsupport::WriteFileForTest(file, "{\"future\":[1],\"limitRate\":7}");
  {
    launcher::App other;
    other.dir = app_.dir;
    EXPECT_EQ(other.speedLimit(), update::RateLimiter::kMinRate);  // 7 is below the floor
    ASSERT_TRUE(other.setSpeedLimit(0));
    EXPECT_EQ(testsupport::ReadFileForTest(file), "{\"future\":[1],\"limitRate\":0}\n");
  }
  for (const char* odd : {"", "[]", "{\"limitRate\":1e999}", "{\"limitRate\":\"5M\"}",
                          "{\"limitRate\":-4}", "\xef\xbb\xbf{"}) {
    SCOPED_TRACE(odd);
    testsupport::WriteFileForTest(file, odd);
    launcher::App other;
    other.dir = app_.dir;
    EXPECT_EQ(other.speedLimit(), 0);
  }
}

// The folder's limit set by another program (quillfen-tool limit-rate)
// shows in the menu between runs; a choice that could not be written stays
// in force in place of the file's until one is written.
TEST_F(AppTest, SpeedLimitSetElsewhereShowsAndAnUnkeptChoiceStays) {
  const fs::path file = update::SettingsFile(app_.dir);
  EXPECT_EQ(page::getSpeedLimit(app_), 0);
  ASSERT_TRUE(update::SaveSpeedLimit(app_.dir, 3 << 20));
  EXPECT_EQ(page::getSpeedLimit(app_), 3 << 20);
  // A folder in the file's place: the rename that writes it fails.
  fs::remove(file);
  fs::create_directories(file / "in-the-way");
  EXPECT_NE(page::setSpeedLimit(app_, 2000000), "");
  EXPECT_EQ(page::getSpeedLimit(app_), 2000000);
  fs::remove_all(file);
  EXPECT_EQ(page::getSpeedLimit(app_), 2000000);
  EXPECT_EQ(page::setSpeedLimit(app_, 5000000), "");
  ASSERT_TRUE(update::SaveSpeedLimit(app_.dir, 0));
  EXPECT_EQ(page::getSpeedLimit(app_), 0);
}

// A run of the launcher follows the folder's limit when another program
// changes it: started at 128 KiB/s, a 16 MiB file would take two minutes;
// lifted as `quillfen-tool limit-rate DIR off` does, the run ends at once.
TEST_F(AppTest, RunFollowsALimitChangedByAnotherProgram) {
  MakeGame(game_.path(), 7);
  ASSERT_TRUE(testsupport::WriteFileForTest(game_.path() / "world.pak",
                                            testsupport::Noise(16 << 20, 3)));
  Serve("1.2.3");
  ASSERT_TRUE(update::SaveSpeedLimit(app_.dir, update::RateLimiter::kMinRate));
  std::thread run([&] { app_.update(false); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (State() != "updating" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(State(), "updating");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app_.updating());
  EXPECT_EQ(page::getSpeedLimit(app_), update::RateLimiter::kMinRate);
  ASSERT_TRUE(update::SaveSpeedLimit(app_.dir, 0));
  const auto lifted = std::chrono::steady_clock::now() + 60s;
  while (app_.updating() && std::chrono::steady_clock::now() < lifted) {
    std::this_thread::sleep_for(10ms);
  }
  const bool ended = !app_.updating();
  if (!ended) page::cancelUpdate(app_);
  run.join();
  EXPECT_TRUE(ended) << "the run kept the old limit";
  EXPECT_EQ(State(), "ready");
  EXPECT_EQ(page::getSpeedLimit(app_), 0);
}

TEST_F(AppTest, BindsTheTwentyFunctionsInTableOrder) {
  ASSERT_TRUE(page::bindAll(app_, host_));
  EXPECT_EQ(host_.BoundNames(),
            (std::vector<std::string>{"appInfo", "pageReady", "browse", "install", "updateGame",
                                      "repairGame", "cancelUpdate", "play", "openFolder",
                                      "getOptions", "saveOptions", "uninstall", "serverStatus",
                                      "loadNews", "dragWindow", "minimizeWindow", "closeWindow",
                                      "openLink", "getSpeedLimit", "setSpeedLimit"}));
  // A second set of the same names is refused by the host.
  EXPECT_FALSE(page::bindAll(app_, host_));
}

TEST_F(AppTest, ArgumentChecksRejectBeforeTheFunctionRuns) {
  ASSERT_TRUE(page::bindAll(app_, host_));
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {"install", {"/tmp/x"}, "function arguments mismatch"},
      {"install", {"/tmp/x", "yes"}, "json: cannot unmarshal string into Go value of type bool"},
      {"appInfo", {1}, "function arguments mismatch"},
      {"saveOptions", {{{"Width", 1.5}}}, "json: cannot unmarshal number 1.5 into Go value of type int64"},
      {"openLink", {42}, "json: cannot unmarshal number into Go value of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto r = host_.Call(c.name, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A refused install answers with its text and keeps the window open.
  auto install = host_.Call("install", {"Games/Quillfen", true});
  ASSERT_TRUE(install);
  EXPECT_EQ(*install, "Choose a full folder path, for example " + launcher::defaultDir(app_.cfg));
  // The game options are read from the install folder (their dialog is
  // tested in game_test.cc).
  auto options = host_.Call("getOptions");
  ASSERT_TRUE(options);
  EXPECT_EQ((*options)["options"].size(), 19u);
  host_.Drain();
  EXPECT_EQ(host_.Terminations(), 0) << "a failed install must not close the window";
}

TEST_F(AppTest, AppInfoDescribesTheLauncher) {
  env_.Set("LOCALAPPDATA", (home_ / "local").string());
  testsupport::WriteFileForTest(install_ / "version.dat", std::string("QVER\x2a\x00\x00\x00", 8));
  app_.fixMode();
  ASSERT_TRUE(page::bindAll(app_, host_));
  auto info = host_.Call("appInfo");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size(), 10u) << info->dump();
  EXPECT_EQ((*info)["mode"], "launcher");
  EXPECT_EQ((*info)["name"], "Quillfen");
  EXPECT_EQ((*info)["title"], "Quillfen - Tarnwick");
  EXPECT_EQ((*info)["version"], QUILLFEN_TEST_VERSION) << "the version of the build's project()";
  EXPECT_EQ((*info)["dir"], app_.dir);
  EXPECT_EQ((*info)["defaultDir"], (home_ / "local/Programs/Quillfen").string());
  EXPECT_EQ((*info)["news"], app_.cfg.News);
  EXPECT_EQ((*info)["needGB"], 6.0);
  EXPECT_TRUE((*info)["freeGB"].is_number());
  EXPECT_GT((*info)["freeGB"].get<double>(), 0.0);
  EXPECT_EQ((*info)["clientVersion"], 42);
}

TEST_F(AppTest, PageReadyTwiceStartsOneUpdate) {
  server_.AddFault("/game/manifest.sig", Fault::Status(404));
  app_.cfg.Files = server_.URL("/game");
  app_.autoUpdate = true;
  ASSERT_TRUE(page::bindAll(app_, host_));
  ASSERT_TRUE(host_.Call("pageReady"));
  ASSERT_TRUE(host_.Call("pageReady"));
  ASSERT_TRUE(host_.WaitFor([&] { return Messages(host_.Events()).size() >= 2; }, 20s));
  std::this_thread::sleep_for(300ms);  // a second run would have begun by now
  host_.Drain();
  EXPECT_EQ(Messages(host_.Events()),
            (std::vector<std::string>{"Looking for updates", "Cannot reach the update server"}));
  EXPECT_FALSE(app_.autoUpdate);
  EXPECT_EQ(server_.RequestCount("/game/manifest.sig"), 1);
}

TEST_F(AppTest, NotInstalledCopyStartsNoUpdateAndRefusesPlay) {
  app_.installed = false;
  app_.autoUpdate = false;
  app_.fixMode();
  EXPECT_EQ(app_.state(), "install");
  ASSERT_TRUE(page::bindAll(app_, host_));
  ASSERT_TRUE(host_.Call("pageReady"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.Requests().size(), 0u);
  EXPECT_TRUE(host_.Events().empty());
  EXPECT_EQ(*host_.Call("play"), "Wait until the update is finished.");
}

TEST_F(AppTest, NotInstalledCopyRefusesUpdateAndRepair) {
  MakeGame(game_.path(), 7);
  Serve("1");
  app_.installed = false;
  app_.fixMode();
  ASSERT_TRUE(page::bindAll(app_, host_));
  for (const char* name : {"updateGame", "repairGame"}) {
    SCOPED_TRACE(name);
    size_t before = host_.Events().size();
    ASSERT_TRUE(host_.Call(name));
    ASSERT_TRUE(host_.WaitFor([&] { return host_.Events().size() > before; }, 10s));
    std::this_thread::sleep_for(200ms);  // a run would have gone on by now
    host_.Drain();
    auto events = host_.Events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, "state");
    EXPECT_EQ(events.back().data["state"], "install");
    EXPECT_EQ(events.back().data["message"],
              "This copy of the launcher is not installed. Install the game first.");
    EXPECT_EQ(State(), "install");
    EXPECT_FALSE(app_.updating());
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
  EXPECT_FALSE(fs::exists(install_ / ".quillfen"));
  EXPECT_FALSE(fs::exists(install_ / "Data"));
}

TEST_F(AppTest, CloseAndUninstallCloseTheWindow) {
  ASSERT_TRUE(page::bindAll(app_, host_));
  // Nothing to cancel: nothing happens.
  ASSERT_TRUE(host_.Call("cancelUpdate"));
  EXPECT_EQ(host_.Terminations(), 0);
  // The uninstaller cannot be started (the launcher file is not executable),
  // and the window closes all the same.
  ASSERT_TRUE(host_.Call("uninstall"));
  host_.Drain();
  EXPECT_EQ(host_.Terminations(), 1);

  RecordingHost other;
  PageBridge bridge(&other);
  app_.setBridge(&bridge);
  ASSERT_TRUE(page::bindAll(app_, other));
  ASSERT_TRUE(other.Call("closeWindow"));
  other.Drain();
  EXPECT_EQ(other.Terminations(), 1);
}

TEST_F(AppTest, UninstallStartsTheLauncherWithTheSwitch) {
  fs::path marker = home_ / "uninstall-args";
  WriteScript(app_.exe, "echo \"$@\" > '" + marker.string() + "'\npwd >> '" + marker.string() + "'\n");
  ASSERT_TRUE(page::bindAll(app_, host_));
  ASSERT_TRUE(host_.Call("uninstall"));
  ASSERT_TRUE(host_.WaitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testsupport::ReadFileForTest(marker), "--uninstall\n" + app_.dir + "\n");
  host_.Drain();
  EXPECT_EQ(host_.Terminations(), 1);
}

// ---- Update run --------------------------------------------------------------------

// The steps, their texts and what each way of ending saves are the engine's
// run, tested in src/update/run_test.cc; these tests cover what the
// launcher adds: the events the page sees, the cancellation through the
// page, the running game, one run at a time and the self-replacement.

TEST_F(AppTest, EveryStepReachesThePageAsStateAndProgressEvents) {
  MakeGame(game_.path(), 7);
  Serve("1.2.3");
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "fresh folder" : "unchanged folder");
    size_t before = host_.Events().size();
    app_.update(false);
    host_.Drain();
    auto events = host_.Events();
    events.erase(events.begin(), events.begin() + before);
    std::vector<Event> states, progress;
    for (auto& e : events) (e.name == "state" ? states : progress).push_back(e);
    std::vector<std::string> messages;
    for (const auto& e : states) messages.push_back(e.data["message"]);
    EXPECT_EQ(messages, first ? (std::vector<std::string>{"Looking for updates",
                                                          "Checking the game files",
                                                          "Downloading 5 files", "Ready to play"})
                              : (std::vector<std::string>{"Looking for updates",
                                                          "Checking the game files",
                                                          "Ready to play"}));
    // Every state after the fetch carries the release; the first state of a
    // run carries the release of the run before. The build number is read
    // anew, so the last state sees the downloaded version.dat.
    EXPECT_EQ(states.front().data["release"], first ? "" : "1.2.3");
    EXPECT_EQ(states.front().data["clientVersion"], first ? 0 : 7);
    for (size_t i = 1; i < states.size(); ++i) EXPECT_EQ(states[i].data["release"], "1.2.3");
    EXPECT_EQ(states.back().data["state"], "ready");
    EXPECT_EQ(states.back().data["clientVersion"], 7);
    EXPECT_EQ(State(), "ready");
    if (!first) continue;
    std::string why;
    EXPECT_TRUE(SameFiles(game_.path(), install_.path(), {"Quillfen"}, &why)) << why;
    ASSERT_FALSE(progress.empty());
    const auto& last = progress.back().data;
    EXPECT_EQ(last["Phase"], "download");
    EXPECT_EQ(last["FilesDone"], 5);
    EXPECT_EQ(last["FilesTotal"], 5);
    EXPECT_EQ(last["BytesDone"], last["BytesTotal"]);
    for (const char* key : {"Speed", "ETASeconds", "Current", "BytesTotal"}) {
      EXPECT_TRUE(last.contains(key)) << key;
    }
  }
  // A repair reaches the page with its own check text.
  EXPECT_EQ(RunAndMessages(true),
            (std::vector<std::string>{"Looking for updates", "Checking every game file",
                                      "Ready to play"}));
}

TEST_F(AppTest, CancellingEndsTheRunWithTheStepsMessage) {
  MakeGame(game_.path(), 7);
  Serve("1");
  struct Case {
    std::string cancel_at;
    std::string last;
  } cases[] = {
      {"Looking for updates", "Stopped."},
      {"Downloading 5 files", "Download paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel_at);
    // Cancel as the page's Pause would, the moment the page sees the state.
    host_.OnEvent([&](const Event& e) {
      if (e.name == "state" && e.data["message"] == c.cancel_at) {
        app_.cancelUpdate();
      }
    });
    // Hold the requests so that the cancel arrives while they run.
    server_.AddFault("/game/manifest.sig", Fault::StallHeaders(300ms, 1));
    auto messages = RunAndMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.last);
    EXPECT_EQ(State(), "error");
    EXPECT_FALSE(app_.updating()) << "the run clears its cancel function";
  }
  host_.OnEvent(nullptr);
  // Paused downloads were saved: the next run finishes the job.
  EXPECT_EQ(RunAndMessages().back(), "Ready to play");
  std::string why;
  EXPECT_TRUE(SameFiles(game_.path(), install_.path(), {"Quillfen"}, &why)) << why;
}

TEST_F(AppTest, RunningGameStopsTheRun) {
  MakeGame(game_.path(), 7);
  Serve("1");
  TempDir elsewhere;
  struct Case {
    fs::path client;
    bool stops;
  } cases[] = {
      {install_ / "bin" / "brellinclient.EXE", true},
      {install_ / "BrellinClient.exe", true},
      {elsewhere / "BrellinClient.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.string());
    fs::create_directories(c.client.parent_path());
    fs::copy_file("/bin/sleep", c.client, fs::copy_options::overwrite_existing);
    testsupport::Process game;
    ASSERT_TRUE(game.Start({c.client.string(), "30"}));
    std::this_thread::sleep_for(100ms);
    auto messages = RunAndMessages();
    if (c.stops) {
      EXPECT_EQ(messages, (std::vector<std::string>{
                              "The game is running. Close it to check for updates."}));
      EXPECT_EQ(State(), "ready");
    } else {
      EXPECT_EQ(messages.back(), "Ready to play");
    }
    game.Stop(9);
    fs::remove(c.client);
  }
}

TEST_F(AppTest, SecondRequestWhileARunIsActiveDoesNothing) {
  MakeGame(game_.path(), 7);
  Serve("1");
  server_.AddFault("/game/manifest.sig", Fault::StallHeadersUntilReleased(1));
  std::thread first([&] { app_.update(false); });
  ASSERT_TRUE(server_.WaitForRequests("/game/manifest.sig", 1, 10s));
  host_.Drain();
  size_t events = host_.Events().size();
  auto started = std::chrono::steady_clock::now();
  app_.update(false);  // returns at once, without an event
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  host_.Drain();
  EXPECT_EQ(host_.Events().size(), events);
  server_.Release();
  first.join();
  EXPECT_EQ(server_.RequestCount("/game/manifest.sig"), 1);
  EXPECT_EQ(RunAndMessages().back(), "Ready to play") << "after the run ended, a new one runs";
}

// ---- Self-replacement ------------------------------------------------------------------

TEST_F(AppTest, NewLauncherReplacesTheRunningOneAndIsStarted) {
  MakeGame(game_.path(), 7);
  TempDir tools;
  fs::path marker = home_ / "new-launcher-ran";
  fs::path newer = tools / "Quillfen.exe";
  WriteScript(newer, "pwd > '" + marker.string() + "'\necho \"$#\" >> '" + marker.string() + "'\n");
  app_.cfg.Exe = "Quillfen.exe";
  app_.exe = (install_ / "Quillfen.exe").string();
  WriteScript(app_.exe, "exit 3\n");
  const std::string old_bytes = testsupport::ReadFileForTest(app_.exe);
  Serve("1", 7, newer);

  EXPECT_EQ(RunAndMessages(),
            (std::vector<std::string>{"Looking for updates", "Updating the launcher"}));
  EXPECT_EQ(testsupport::ReadFileForTest(app_.exe), testsupport::ReadFileForTest(newer));
  EXPECT_EQ(testsupport::ReadFileForTest(install_ / "Quillfen.old.exe"), old_bytes);
  EXPECT_FALSE(fs::exists(install_ / "Quillfen.new.exe"));
  EXPECT_EQ(host_.Terminations(), 1) << "the window closes for the new launcher";
  ASSERT_TRUE(host_.WaitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 2; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testsupport::ReadFileForTest(marker), app_.dir + "\n0\n");
  EXPECT_FALSE(fs::exists(install_ / "Data")) << "the game files wait for the new launcher";
}

TEST_F(AppTest, NewLauncherThatCannotStartIsTakenOutAgain) {
  MakeGame(game_.path(), 7);
  TempDir tools;
  // A release whose launcher the system refuses to run.
  fs::path newer = tools / "Quillfen.exe";
  testsupport::WriteFileForTest(newer, "not a program, and no interpreter line\n");
  app_.cfg.Exe = "Quillfen.exe";
  app_.exe = (install_ / "Quillfen.exe").string();
  WriteScript(app_.exe, "exit 3\n");
  const std::string old_bytes = testsupport::ReadFileForTest(app_.exe);
  Serve("1", 7, newer);

  // The second run takes the order of systems that hold a running
  // program's name (the running launcher moved aside first).
  struct Restore {
    ~Restore() { launcher::internal::selfReplacementSeamsForTest() = {}; }
  } restore;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    launcher::internal::selfReplacementSeamsForTest().refuse_rename_onto_running = run == 1;
    auto messages = RunAndMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], "Updating the launcher");
    EXPECT_EQ(messages[2], "The launcher could not update itself: start " + app_.exe +
                               ": Exec format error");
    EXPECT_EQ(State(), "error");
    // The working launcher is back under its own name, still startable;
    // the new one is gone and nothing is left under the temporary names.
    EXPECT_EQ(testsupport::ReadFileForTest(app_.exe), old_bytes);
    EXPECT_NE(fs::status(app_.exe).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(install_ / "Quillfen.old.exe"));
    EXPECT_FALSE(fs::exists(install_ / "Quillfen.new.exe"));
    EXPECT_EQ(host_.Terminations(), 0) << "the window stays open";
    EXPECT_FALSE(fs::exists(install_ / "Data"));
  }
}

TEST_F(AppTest, LauncherEqualToTheReleaseOrUnreadableIsNotReplaced) {
  MakeGame(game_.path(), 7);
  TempDir tools;
  fs::path same = tools / "Quillfen";
  testsupport::WriteFileForTest(same, "the running launcher");
  Serve("1", 7, same);
  EXPECT_EQ(RunAndMessages().back(), "Ready to play");
  // The running executable cannot be read: no replacement either.
  app_.exe = (install_ / "missing").string();
  fs::remove_all(install_ / ".quillfen");
  auto messages = RunAndMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Updating the launcher"), 0);
  EXPECT_EQ(messages.back(), "Ready to play");
  EXPECT_EQ(host_.Terminations(), 0);
}

TEST_F(AppTest, FailedRenameOfTheRunningLauncherIsRolledBack) {
  MakeGame(game_.path(), 7);
  TempDir tools;
  fs::path newer = tools / "Quillfen";
  testsupport::WriteFileForTest(newer, "a newer launcher");
  Serve("1", 7, newer);
  // Deep install folders make the system's text longer than the page shows.
  for (size_t depth : {0, 2}) {
    SCOPED_TRACE(depth);
    fs::path dir = install_.path();
    for (size_t i = 0; i < depth; ++i) dir /= std::string(60, 'd');
    app_.dir = dir.string();
    app_.exe = (dir / "Quillfen").string();
    testsupport::WriteFileForTest(app_.exe, "the running launcher");
    // The old name is taken by a folder that cannot be removed, so the
    // running executable cannot be kept under it.
    testsupport::WriteFileForTest(dir / "Quillfen.old.exe" / "keep", "x");
    auto messages = RunAndMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], "Updating the launcher");
    const std::string prefix = "The launcher could not update itself: ";
    const std::string reason = "keep " + app_.exe + " as " + (dir / "Quillfen.old.exe").string() + ": ";
    ASSERT_TRUE(messages[2].starts_with(prefix)) << messages[2];
    std::string shown = messages[2].substr(prefix.size());
    if (depth == 0) {
      EXPECT_TRUE(shown.starts_with(reason)) << shown;
      EXPECT_LE(shown.size(), 180u);
    } else {
      ASSERT_GT(reason.size(), 180u);
      EXPECT_EQ(shown, reason.substr(0, 180) + "...");
    }
    EXPECT_FALSE(fs::exists(dir / "Quillfen.new.exe"));
    EXPECT_EQ(testsupport::ReadFileForTest(app_.exe), "the running launcher");
    EXPECT_EQ(State(), "error");
    EXPECT_EQ(host_.Terminations(), 0);
  }
}

// ---- Server status and game start ---------------------------------------------------------

TEST_F(AppTest, ServerStatus) {
  Listener listening;
  struct Case {
    std::string server;
    bool online;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(listening.port()), true},
      {"localhost:" + std::to_string(listening.port()), true},
      {"127.0.0.1:" + std::to_string(RefusingPort()), false},
      {"127.0.0.1", false},
      {"", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:99999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    app_.cfg.Server = c.server;
    auto s = page::serverStatus(app_);
    EXPECT_EQ(s["online"], c.online) << s.dump();
    if (c.online) {
      ASSERT_TRUE(s.contains("ms"));
      EXPECT_TRUE(s["ms"].is_number_integer());
      EXPECT_GE(s["ms"].get<int64_t>(), 0);
    } else {
      EXPECT_FALSE(s.contains("ms"));
    }
  }
}

TEST_F(AppTest, ServerStatusGivesUpAfterFourSeconds) {
  Listener stuck(/*backlog_full=*/true);
  app_.cfg.Server = "127.0.0.1:" + std::to_string(stuck.port());
  auto started = std::chrono::steady_clock::now();
  auto s = page::serverStatus(app_);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(s, nlohmann::json({{"online", false}}));
  EXPECT_LT(took, 8s);
  std::printf("probe of a server that does not answer took %.2f s\n",
              std::chrono::duration<double>(took).count());
}

// The page's serverStatus never holds the window thread: the bound function
// returns at once and the answer (the same map as the probe's) comes later
// from a background task, for a server that answers and for one that never
// does.
TEST_F(AppTest, ServerStatusIsAnsweredLaterWithoutHoldingTheWindow) {
  ASSERT_TRUE(page::bindAll(app_, host_));
  Listener listening;
  Listener stuck(/*backlog_full=*/true);
  struct Row {
    std::string server;
    bool online;
  } rows[] = {
      {"127.0.0.1:" + std::to_string(listening.port()), true},
      {"127.0.0.1:" + std::to_string(stuck.port()), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.server);
    app_.cfg.Server = r.server;
    std::promise<common::Result<nlohmann::json>> answered;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(host_.CallLater("serverStatus", nlohmann::json::array(),
                                [&](common::Result<nlohmann::json> v) { answered.set_value(v); }));
    const auto returned = std::chrono::steady_clock::now() - started;
    EXPECT_LT(returned, 500ms) << "the window thread waited for the probe";
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto v = future.get();
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ((*v)["online"], r.online) << v->dump();
    EXPECT_EQ(v->contains("ms"), r.online);
  }
  // Arguments are refused as for every other page function.
  auto bad = host_.Call("serverStatus", nlohmann::json::array({1}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "function arguments mismatch");
}

// The addresses of a name are tried at once, sharing the 4-second limit: a
// first address that never answers (SYNs dropped) does not hide a second
// one that does, nor does a refused one; only when none answers is the
// server down.
TEST_F(AppTest, ServerProbeTriesEveryAddressWithinTheOneLimit) {
  Listener listening;
  Listener stuck(/*backlog_full=*/true);
  const std::string up = "127.0.0.1:" + std::to_string(listening.port());
  const std::string silent = "127.0.0.1:" + std::to_string(stuck.port());
  const std::string refused = "127.0.0.1:" + std::to_string(RefusingPort());
  struct Row {
    std::string name;
    std::vector<std::string> addresses;
    bool online;
  } rows[] = {
      {"silent first, then up", {silent, up}, true},
      {"refused, silent, then up", {refused, silent, up}, true},
      {"up alone", {up}, true},
      {"silent and refused only", {silent, refused}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(launcher::DialAny(r.addresses, 4s), r.online);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, r.online ? 2s : 8s);
  }
}

TEST_F(AppTest, PlayIsRefusedUntilTheUpdateIsFinished) {
  WriteScript(install_ / "BrellinClient.exe", "exit 0\n");
  for (std::string state : {"", "install", "checking", "updating", "error"}) {
    SCOPED_TRACE(state);
    app_.setState(state, "");
    EXPECT_EQ(page::play(app_), "Wait until the update is finished.");
  }
  EXPECT_EQ(winx::CompatFlags((install_ / "BrellinClient.exe").string()), "");
}

TEST_F(AppTest, PlayNeedsTheClient) {
  app_.setState("ready", "Ready to play");
  EXPECT_EQ(page::play(app_), "The game is not installed yet. Press Update.");
  fs::create_directories(install_ / "BrellinClient.exe");
  EXPECT_EQ(page::play(app_), "The game is not installed yet. Press Update.");
  fs::remove(install_ / "BrellinClient.exe");
  testsupport::WriteFileForTest(install_ / "BrellinClient.exe", "not executable");
  EXPECT_NE(page::play(app_), "") << "a start failure is reported";
  host_.Drain();
  EXPECT_EQ(host_.Terminations(), 0) << "the launcher stays open";
}

TEST_F(AppTest, PlayStartsTheClientAndClosesLater) {
  fs::path marker = home_ / "client-ran";
  fs::path client = install_ / "BrellinClient.exe";
  WriteScript(client, "{ pwd; echo \"$#\"; } > '" + marker.string() + "'\n");
  ASSERT_TRUE(page::bindAll(app_, host_));
  for (std::string state : {"offline", "ready"}) {
    SCOPED_TRACE(state);
    app_.setState(state, "");
    fs::remove(marker);
    RecordingHost host;
    PageBridge bridge(&host);
    app_.setBridge(&bridge);
    auto pressed = std::chrono::steady_clock::now();
    auto answer = host_.Call("play");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "");
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1s) << "play returns at once";
    EXPECT_EQ(host.Terminations(), 0);
    ASSERT_TRUE(host.WaitFor([&] { return host.Terminations() > 0; }, 10s));
    auto closed_after = host.FirstTermination() - pressed;
    EXPECT_GE(closed_after, 1400ms);
    EXPECT_LT(closed_after, 5s);
    ASSERT_TRUE(host.WaitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 2; }, 10s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testsupport::ReadFileForTest(marker), app_.dir + "\n0\n");
    std::string flags = winx::CompatFlags(client.string());
    EXPECT_NE(flags.find("HIGHDPIAWARE"), std::string::npos) << flags;
    app_.setBridge(&bridge_);
    // As the window does before its host goes: the delayed close may still
    // be inside close(), which detach waits for.
    bridge.detach();
  }
}


// ---- Installing and shortcuts ------------------------------------------------------

// The uninstall entry of the default id as the per-user store holds it.
nlohmann::json UninstallEntry(const fs::path& config_home) {
  auto text = common::ReadFile(config_home / "quillfen/registry.json");
  if (!text) return nullptr;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuillfenTWK";
  if (!doc.is_object() || !doc.contains(key)) return nullptr;
  return doc[key];
}

TEST_F(AppTest, InstallFromThePageCopiesRecordsStartsTheCopyAndCloses) {
  env_.Set("LOCALAPPDATA", (home_ / "local").string());
  fs::path download = home_ / "download/Quillfen";
  fs::path marker = home_ / "started";
  WriteScript(download, "{ echo \"$@\"; pwd; } > '" + marker.string() + "'\n");
  app_.exe = download.string();
  app_.dir = download.parent_path().string();
  app_.installed = false;
  app_.fixMode();
  ASSERT_TRUE(page::bindAll(app_, host_));
  fs::path target = home_ / "Games/Tarnwick";  // missing: made as it is

  auto pressed = std::chrono::steady_clock::now();
  auto answer = host_.Call("install", {target.string(), false});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "");
  ASSERT_TRUE(host_.WaitFor([&] { return host_.Terminations() > 0; }, 10s));
  EXPECT_GE(host_.FirstTermination() - pressed, 290ms) << "the window closes 300 ms later";

  // The installed copy: the same bytes, runnable, started with --first-run
  // in the install folder.
  EXPECT_EQ(testsupport::ReadFileForTest(target / "Quillfen"),
            testsupport::ReadFileForTest(download));
  EXPECT_NE(fs::status(target / "Quillfen").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_FALSE(fs::exists(target / "Quillfen.tmp"));
  ASSERT_TRUE(host_.WaitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 10s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testsupport::ReadFileForTest(marker), "--first-run\n" + target.string() + "\n");

  // The record: compact, in order, no desktop shortcut wanted or made.
  std::string record = testsupport::ReadFileForTest(target / ".quillfen/install.json");
  auto info = winx::DecodeInstallInfo(record);
  ASSERT_TRUE(info) << record;
  EXPECT_EQ(record, "{\"installed\":\"" + info->Installed +
                        "\",\"desktopShortcut\":false,\"startMenuShortcutMade\":true}");
  EXPECT_TRUE(fs::exists(home_ / "data/applications/Quillfen - Tarnwick.desktop"));
  EXPECT_FALSE(fs::exists(home_ / "home/Desktop/Quillfen - Tarnwick.desktop"));

  auto entry = UninstallEntry(home_ / "config");
  ASSERT_TRUE(entry.is_object());
  const std::string exe = (target / "Quillfen").string();
  EXPECT_EQ(entry, (nlohmann::json{{"DisplayName", "Quillfen - Tarnwick"},
                                   {"DisplayVersion", QUILLFEN_TEST_VERSION},
                                   {"Publisher", "Quillfen"},
                                   {"InstallLocation", target.string()},
                                   {"DisplayIcon", exe + ",0"},
                                   {"UninstallString", "\"" + exe + "\" --uninstall"},
                                   {"NoModify", 1},
                                   {"NoRepair", 1},
                                   {"EstimatedSize", 5220000}}));
}

TEST_F(AppTest, InstallRefusalsLeaveNothingBehind) {
  env_.Set("LOCALAPPDATA", (home_ / "local").string());
  app_.installed = false;
  const std::string fallback = launcher::defaultDir(app_.cfg);
  // The web view's data folder, not made yet: an install folder may
  // neither lie in it nor come to hold it.
  const fs::path view_data = home_ / "local/Quillfen/WebView2";
  const std::string kept_clear =
      "The launcher keeps its own data in that folder. Choose a folder of your own, for example " +
      fallback;
  struct Case {
    std::string name;
    std::string folder;
    double need_gb;
    std::string answer;  // the whole text, or its start when `prefix`
    bool prefix = false;
  } cases[] = {
      {"more than any disk holds", (home_ / "Games").string(), 1e9, "The drive has ", true},
      {"inside the view's data", (view_data / "Game").string(), 6, kept_clear},
      {"the folder that is to hold the view's data", (home_ / "local/Quillfen").string(), 6,
       kept_clear},
      {"a system folder", "/usr/local/games", 6,
       "That folder belongs to the system. Choose a folder of your own, for example " + fallback},
      {"only white space", " \t", 6, "Choose a full folder path, for example " + fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.cfg.NeedGB = c.need_gb;
    auto st = launcher::install(app_, c.folder, true);
    ASSERT_FALSE(st);
    if (c.prefix) {
      EXPECT_TRUE(st.error().text().starts_with(c.answer)) << st.error().text();
      EXPECT_TRUE(st.error().text().ends_with(" GB free; the game needs about 1000000000 GB."))
          << st.error().text();
    } else {
      EXPECT_EQ(st.error().text(), c.answer);
    }
  }
  EXPECT_FALSE(fs::exists(home_ / "Games"));
  EXPECT_FALSE(fs::exists(home_ / "local/Quillfen"));
  EXPECT_FALSE(fs::exists(home_ / "data/applications"));
  EXPECT_TRUE(UninstallEntry(home_ / "config").is_null());
}

// ensureShortcuts at the end of an update run, through the made-flag table:
// a flag that is set means nothing is done; a link file that is there is
// recorded and kept; a missing one is made. The record is rewritten only
// when a flag changed.
TEST_F(AppTest, UpdateRunsMakeTheShortcutsTheRecordAsksFor) {
  MakeGame(game_.path(), 7);
  Serve("1.0");
  const fs::path record = install_ / ".quillfen/install.json";
  const fs::path menu = home_ / "data/applications/Quillfen - Tarnwick.desktop";
  const fs::path desk = home_ / "home/Desktop/Quillfen - Tarnwick.desktop";
  const fs::path user_dirs = home_ / "config/user-dirs.dirs";
  const std::string made_both =
      R"({"installed":"2026-01-02T03:04:05+01:00","desktopShortcut":true,)"
      R"("desktopShortcutMade":true,"startMenuShortcutMade":true})";
  struct Case {
    std::string name;
    std::string record;
    bool menu_there, desk_there;  // with the text "mine"
    std::string user_dirs;        // empty: no user-dirs.dirs
    std::string record_after;     // empty: unchanged
    bool menu_after, desk_after;
  } cases[] = {
      {"not made at install time: made now",
       R"({"installed":"2026-01-02T03:04:05+01:00","desktopShortcut":true})", false, false, "",
       made_both, true, true},
      {"deleted by the user: stays deleted (record untouched)",
       R"({ "installed": "2026-01-02T03:04:05+01:00", "desktopShortcut": true,
            "desktopShortcutMade": true, "startMenuShortcutMade": true })",
       false, false, "", "", false, false},
      {"link files already there: recorded and kept",
       R"({"installed":"2026-01-02T03:04:05+01:00","desktopShortcut":true,"extra":1})", true,
       true, "", made_both, true, true},
      {"no desktop shortcut wanted",
       R"({"installed":"2026-01-02T03:04:05+01:00","desktopShortcut":false})", false, false, "",
       R"({"installed":"2026-01-02T03:04:05+01:00","desktopShortcut":false,)"
       R"("startMenuShortcutMade":true})",
       true, false},
      {"no desktop folder (user-dirs.dirs turns it off): skipped, tried again later",
       R"({"installed":"2026-01-02T03:04:05+01:00","desktopShortcut":true})", false, false,
       "XDG_DESKTOP_DIR=\"$HOME\"\n",
       R"({"installed":"2026-01-02T03:04:05+01:00","desktopShortcut":true,)"
       R"("startMenuShortcutMade":true})",
       true, false},
      {"a record that is not JSON: nothing", "{\"installed\":", false, false, "", "", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "data/applications");
    fs::remove_all(home_ / "home");
    fs::remove(user_dirs);
    testsupport::WriteFileForTest(record, c.record);
    if (c.menu_there) testsupport::WriteFileForTest(menu, "mine");
    if (c.desk_there) testsupport::WriteFileForTest(desk, "mine");
    if (!c.user_dirs.empty()) testsupport::WriteFileForTest(user_dirs, c.user_dirs);
    EXPECT_EQ(RunAndMessages().back(), "Ready to play");
    EXPECT_EQ(testsupport::ReadFileForTest(record),
              c.record_after.empty() ? c.record : c.record_after);
    EXPECT_EQ(fs::exists(menu), c.menu_after);
    EXPECT_EQ(fs::exists(desk), c.desk_after);
    if (c.menu_there) EXPECT_EQ(testsupport::ReadFileForTest(menu), "mine");
    if (c.desk_there) EXPECT_EQ(testsupport::ReadFileForTest(desk), "mine");
    // A desktop that is turned off puts nothing into the home or working folder.
    EXPECT_FALSE(fs::exists(home_ / "home/Quillfen - Tarnwick.desktop"));
    EXPECT_FALSE(fs::exists("Quillfen - Tarnwick.desktop"));
  }

  // A shortcut made here starts the installed launcher in its folder and
  // shows the icon that the launcher wrote into its data folder.
  testsupport::WriteFileForTest(record, cases[0].record);
  fs::remove_all(home_ / "data/applications");
  EXPECT_EQ(RunAndMessages().back(), "Ready to play");
  std::string entry = testsupport::ReadFileForTest(menu);
  EXPECT_NE(entry.find("\nName=Quillfen - Tarnwick\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=" + app_.exe + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nPath=" + app_.dir + "\n"), std::string::npos) << entry;
  const fs::path icon = install_ / ".quillfen/icon.png";
  EXPECT_NE(entry.find("\nIcon=" + icon.string() + "\n"), std::string::npos) << entry;
  EXPECT_TRUE(testsupport::ReadFileForTest(icon).starts_with("\x89PNG\r\n"));
}

}  // namespace
}  // namespace launcher_test
