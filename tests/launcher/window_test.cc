// The launcher window for real, under a private Xvfb: the page bridge with
// the real web view, and the built launcher executable started from an
// installed folder, updating it from a release served on 127.0.0.1, being
// brought forward by a second start, closed in the middle of a download, and
// replacing itself with a newer build. What the page saw is read from the
// events file that QUILLFEN_TEST_EVENTS names.
//
// The start-up time (process start to the first event, which the page can
// only receive after it has loaded and called pageReady) and the peak memory
// of the launcher's processes are printed, not asserted.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "crypto/crypto.h"
#include "desktop_fixture.h"
#include "launcher/page_bridge.h"
#include "launcher_fixture.h"
#include "testsupport/env.h"
#include "testsupport/fault_server.h"
#include "testsupport/nginx.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb.h"
#include "webview/bind.h"
#include "webview/webview.h"
#include "winx/registry.h"

namespace launcher_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Fault;
using testsupport::TempDir;

constexpr char kTitle[] = "Quillfen - Tarnwick";

class WindowTest : public ::testing::Test {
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
  }

  static testsupport::Xvfb* xvfb_;
  static std::string* start_error_;
};
testsupport::Xvfb* WindowTest::xvfb_ = nullptr;
std::string* WindowTest::start_error_ = nullptr;

// ---- The bridge with the real web view ------------------------------------------

TEST_F(WindowTest, BridgeDeliversQueuedEventsInOrderAfterPageReady) {
  httplib::Server page;
  page.Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<!DOCTYPE html><script>
      window.onEvent = (name, data) => window.report(name, data);
      // The page takes its time before it is ready; events wait for it.
      setTimeout(() => window.pageReady(), 200);
    </script>)", "text/html");
    res.set_header("Connection", "close");  // so that stop() need not wait for it
  });
  int port = page.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { page.listen_after_bind(); });

  webview::Options opt;
  opt.title = "bridge test";
  opt.allowed_origin = "http://127.0.0.1:" + std::to_string(port);
  auto host = webview::Create(opt);
  ASSERT_TRUE(host);
  launcher::PageBridge bridge(host.get());
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  std::atomic<bool> ready_called{false};
  ASSERT_TRUE(webview::Bind(*host, "pageReady", [&] {
    bridge.markReady();
    ready_called = true;
    // From another task, right after pageReady: behind the queued ones.
    std::thread([&] { bridge.emit("state", {{"n", 4}}); }).detach();
  }));
  ASSERT_TRUE(webview::Bind(*host, "report", [&](std::string name, nlohmann::json data) {
    seen.emplace_back(name, data);
    if (seen.size() == 4) {
      bridge.close();
      bridge.emit("state", {{"n", 5}});  // after close: dropped
    }
  }));
  bridge.emit("news", {{"n", 1}});
  bridge.emit("state", {{"n", 2}, {"message", "a \"quoted\" </script> text"}});
  bridge.emit("progress", {{"n", 3}});
  host->Navigate(opt.allowed_origin + "/index.html");

  // A limit, so that a broken bridge fails instead of hanging.
  std::thread guard([&] {
    for (int i = 0; i < 300 && seen.size() < 4; ++i) std::this_thread::sleep_for(100ms);
    if (seen.size() < 4) bridge.close();
  });
  host->Run();
  guard.join();
  // Anything still queued would run now, if the host ran anything after Run.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, false);
  bridge.detach();
  host.reset();
  page.stop();
  serving.join();

  EXPECT_TRUE(ready_called);
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i].second["n"], i + 1) << i;
  EXPECT_EQ(seen[0].first, "news");
  EXPECT_EQ(seen[1].second["message"], "a \"quoted\" </script> text");
  EXPECT_EQ(seen[2].first, "progress");
}

// ---- The launcher executable -------------------------------------------------------

// An installed copy of the built launcher in a temp folder, with private
// HOME and XDG folders, pointed at a release address.
class InstalledCopy {
 public:
  // `settings` are further keys of the override file; a copy made with
  // `installed` false has neither install record nor override file (a
  // fresh download: the installer).
  explicit InstalledCopy(const std::string& files, const std::string& server = "127.0.0.1:1",
                         const nlohmann::json& settings = nlohmann::json::object(),
                         bool installed = true) {
    dir_ = root_ / "Tarnwick";
    exe_ = dir_ / "Quillfen";
    fs::create_directories(dir_ / ".quillfen");
    fs::copy_file(QUILLFEN_TEST_LAUNCHER, exe_);
    ::chmod(exe_.c_str(), 0755);
    if (installed) {
      testsupport::WriteFileForTest(dir_ / ".quillfen/install.json",
                                    R"({"installed":"2026-12-21T09:00:00Z","desktopShortcut":false})");
      nlohmann::json override_file = {{"files", files}, {"server", server}};
      override_file.update(settings);
      testsupport::WriteFileForTest(dir_ / ".quillfen/launcher.json", override_file.dump());
    }
    for (const char* d : {"home", "config", "data", "cache", "run", "local"}) {
      fs::create_directories(root_ / d);
    }
    ::chmod((root_ / "run").c_str(), 0700);
    env_.env = {{"HOME", (root_ / "home").string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"XDG_CACHE_HOME", (root_ / "cache").string()},
                {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                {"LOCALAPPDATA", (root_ / "local").string()},
                {"QUILLFEN_TEST_EVENTS", events().string()},
                {"QUILLFEN_DEBUG", std::nullopt},
                // the launcher chooses how its window draws, as on a
                // player's machine
                {"QUILLFEN_COMPOSITING", std::nullopt},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt}};
    env_.cwd = root_ / "home";
  }

  const fs::path& dir() const { return dir_; }
  const fs::path& exe() const { return exe_; }
  fs::path events() const { return root_ / "events.txt"; }
  fs::path log() const { return root_ / "launcher.log"; }
  std::string Log() const {
    auto text = common::ReadFile(log());
    return text ? *text : "";
  }

  // Starts the launcher; returns the time of the start.
  Clock::time_point Start(testsupport::Process& p) {
    std::string error;
    auto at = Clock::now();
    EXPECT_TRUE(p.Start({exe_.string()}, log(), env_, &error)) << error;
    return at;
  }

  std::vector<Event> Events() const { return ReadEventsFile(events()); }
  // Waits until a "state" event with `message` has been delivered.
  bool WaitForMessage(const std::string& message, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto m = Messages(Events());
      if (std::find(m.begin(), m.end(), message) != m.end()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  const testsupport::CommandOptions& options() const { return env_; }

 private:
  TempDir root_;
  fs::path dir_, exe_;
  testsupport::CommandOptions env_;
};

// The page's close button: the title bar's last button, upper right.
bool ClickClose(const std::string& window) { return ClickAt(window, -28, 28); }
// The page's PLAY button: 180 by 44 pixels, 18 pixels from the lower right.
bool ClickPlay(const std::string& window) { return ClickAt(window, -18 - 90, -18 - 22); }

// Pids of `root` and of every process below it.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto stat = common::ReadFile(e.path() / "stat");
    if (!stat) continue;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat->substr(close + 2));
    char state;
    pid_t ppid;
    in >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out = {root};
  for (size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, pp] : parent) {
      if (pp == out[i]) out.push_back(pid);
    }
  }
  return out;
}

// VmHWM of a process in kB, 0 when it cannot be read.
long PeakKB(pid_t pid) {
  auto status = common::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtol(status->c_str() + at + 6, nullptr, 10);
}

std::string CommName(pid_t pid) {
  auto comm = common::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return "?";
  std::string s = *comm;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A game folder and its release under ROOT/game/, served by nginx.
struct PublishedGame {
  TempDir game, served;
  std::unique_ptr<testsupport::NginxServer> nginx;
  explicit PublishedGame(const fs::path& launcher = {}) {
    MakeGame(game.path(), 4711);
    Publish(game.path(), served / "game", "2026.12.1", launcher);
    nginx = std::make_unique<testsupport::NginxServer>(served.path());
  }
  std::string Files() const { return nginx->URL("/game/"); }
};

TEST_F(WindowTest, InstalledCopyUpdatesToReadyAndASecondStartBringsItForward) {
  PublishedGame release;
  ASSERT_TRUE(release.nginx->ok()) << release.nginx->error();
  InstalledCopy copy(release.Files());
  testsupport::Process launcher;
  auto started = copy.Start(launcher);

  // Start-up time: the first event reaches the page only after it loaded and
  // called pageReady.
  auto first_event = Clock::time_point{};
  for (auto deadline = started + 60s; Clock::now() < deadline;) {
    if (fs::exists(copy.events()) && fs::file_size(copy.events()) > 0) {
      first_event = Clock::now();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(first_event, Clock::time_point{}) << copy.Log();
  ASSERT_TRUE(copy.WaitForMessage("Ready to play", 60s)) << copy.Log();

  EXPECT_EQ(Messages(copy.Events()),
            (std::vector<std::string>{"Looking for updates", "Checking the game files",
                                      "Downloading 5 files", "Ready to play"}));
  auto last = copy.Events().back();
  EXPECT_EQ(last.data["release"], "2026.12.1");
  EXPECT_EQ(last.data["clientVersion"], 4711);
  std::string why;
  EXPECT_TRUE(SameFiles(release.game.path(), copy.dir(), {"Quillfen"}, &why)) << why;

  // Peak memory of the launcher and the web view's processes.
  long total = 0;
  std::string parts;
  for (pid_t pid : ProcessTree(launcher.pid())) {
    long kb = PeakKB(pid);
    total += kb;
    parts += " " + CommName(pid) + "=" + std::to_string(kb / 1024) + "MB";
  }
  std::printf("start to first event: %.3f s; peak memory (VmHWM) %ld MB:%s\n",
              std::chrono::duration<double>(first_event - started).count(), total / 1024,
              parts.c_str());
  RecordProperty("start_to_first_event_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      first_event - started)
                                      .count()));
  RecordProperty("peak_memory_mb", static_cast<int>(total / 1024));

  std::string window = FindWindow(kTitle, 20s);
  ASSERT_FALSE(window.empty()) << "no visible window titled " << kTitle;
  std::this_thread::sleep_for(300ms);  // let the last state paint
  std::string shot = QUILLFEN_TEST_BINARY_DIR "/launcher-window.png";
  auto r = testsupport::RunCommand({"import", "-window", "root", shot});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);

  // A second start waits for the lock, asks the first to come forward and
  // ends with 0 (without the "already running" box, which would hold it).
  testsupport::Process second;
  copy.Start(second);
  auto code = second.Wait(30s);
  ASSERT_TRUE(code.has_value()) << "the second start did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(launcher.running());

  // The page's close button ends the first.
  ASSERT_TRUE(ClickClose(window));
  auto closed = launcher.Wait(20s);
  ASSERT_TRUE(closed.has_value()) << "the launcher did not end after its window closed";
  EXPECT_EQ(*closed, 0);
}

// ---- What the window shows ---------------------------------------------------------

// The page's regions in window pixels (1120 x 680), from its style sheet.
constexpr int kNewsX = 1120 - 24 - 520, kNewsY = 64, kNewsW = 520, kNewsH = 680 - 116 - 64;
constexpr int kPlayX = 1120 - 24 - 228, kPlayY = 680 - 116 + (116 - 4 - 58) / 2, kPlayW = 228,
              kPlayH = 58;

// A window that has not painted the page is one flat colour (white, or the
// navy it starts in); the page has text, pictures and gold.
void ExpectDetailed(const RegionStats& s, const char* what) {
  ASSERT_TRUE(s.ok) << what << ": the screenshot cannot be read";
  EXPECT_GT(s.sd, 0.05) << what << " is flat: the page did not render there";
}
void ExpectGold(const RegionStats& s, const char* what) {
  ASSERT_TRUE(s.ok) << what << ": the screenshot cannot be read";
  EXPECT_GT(s.r, 0.55) << what << " is not gold";
  EXPECT_GT(s.r - s.b, 0.25) << what << " is not gold";
}
// The window's first picture: never white (the page's navy, or the page).
void ExpectNotWhiteAtFirstSight(const std::string& window, const fs::path& png) {
  ASSERT_TRUE(Screenshot(window, png));
  RegionStats s = Region(png, 400, 250, 320, 180);
  ASSERT_TRUE(s.ok);
  EXPECT_FALSE(s.r > 0.9 && s.g > 0.9 && s.b > 0.9) << "the window showed white before the page";
}
// The window carries the seal (128 x 128) as its icon.
void ExpectSealIcon(const std::string& window) {
  std::string icon = Output({"xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"});
  EXPECT_EQ(icon.rfind("_NET_WM_ICON = 128, 128,", 0), 0u) << icon.substr(0, 80);
}

TEST_F(WindowTest, LauncherViewWithNewsRendersInTheRealWindow) {
  PublishedGame release;
  ASSERT_TRUE(release.nginx->ok()) << release.nginx->error();
  fs::create_directories(release.served / "launcher");
  fs::copy_file(QUILLFEN_TEST_SOURCE_DIR "/src/launcher/ui/art/s05.jpg",
                release.served / "launcher/lanterns.jpg");
  nlohmann::json feed = {{"items",
                          {{{"title", "The Lantern Festival returns"}, {"date", "12 May"},
                            {"tag", "Event"}, {"text", "Float a lantern on the lake."},
                            {"image", "lanterns.jpg"}},
                           {{"title", "Maintenance on Tuesday"}, {"date", "10 May"},
                            {"tag", "Maintenance"}, {"text", "06:00 to 09:00."}},
                           {{"title", "Patch notes"}, {"date", "2 May"}, {"tag", "Update"},
                            {"text", "Sailing and the new quays."}}}}};
  testsupport::WriteFileForTest(release.served / "launcher/news.json", feed.dump());
  InstalledCopy copy(release.Files(), "127.0.0.1:1",
                     {{"news", release.nginx->URL("/launcher/news.json")}, {"clientText", ""}});
  testsupport::Process launcher;
  copy.Start(launcher);
  std::string window = FindWindow(kTitle, 60s);
  ASSERT_FALSE(window.empty()) << copy.Log();
  ExpectNotWhiteAtFirstSight(window, QUILLFEN_TEST_BINARY_DIR "/launcher-first-sight.png");
  ExpectSealIcon(window);
  ASSERT_TRUE(copy.WaitForMessage("Ready to play", 60s)) << copy.Log();
  // The page is on the screen as soon as it is ready, with nothing set in
  // the environment: Xvfb has only Mesa's software renderer, where WebKit's
  // default compositing left the window blank or half drawn for seconds.
  // (What the page shows may still lag behind the events on a busy machine;
  // that it shows the page at all is what counts here.)
  const fs::path early = QUILLFEN_TEST_BINARY_DIR "/launcher-ready.png";
  bool drawn = false;
  for (auto until = Clock::now() + 2s; !drawn && Clock::now() < until;) {
    ASSERT_TRUE(Screenshot(window, early));
    RegionStats title = Region(early, 0, 0, 1120, 56);
    RegionStats logo = Region(early, 24, 90, 340, 180);
    drawn = title.ok && logo.ok && title.sd > 0.05 && logo.sd > 0.05;
  }
  EXPECT_TRUE(drawn) << "2 s after \"Ready to play\" the window has not drawn the title bar and "
                        "the logo ("
                     << early << ")";
  auto events = copy.Events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& e) {
    return e.name == "news" && e.data["items"].is_array() && e.data["items"].size() == 3;
  }));
  std::this_thread::sleep_for(3s);  // the first picture's fade and the news picture
  const fs::path shot = QUILLFEN_TEST_BINARY_DIR "/launcher-view.png";
  ASSERT_TRUE(Screenshot(window, shot));
  ExpectDetailed(Region(shot, 0, 0, 1120, 56), "the title bar");
  ExpectDetailed(Region(shot, kNewsX, kNewsY, kNewsW, kNewsH), "the news panel");
  ExpectDetailed(Region(shot, 24, 90, 340, 180), "the logo");
  ExpectGold(Region(shot, kPlayX + 20, kPlayY + 12, kPlayW - 40, kPlayH - 24), "PLAY");
  ASSERT_TRUE(ClickClose(window));
  EXPECT_TRUE(launcher.Wait(20s).has_value());
}

TEST_F(WindowTest, InstallDialogRendersInTheRealWindow) {
  InstalledCopy copy("http://127.0.0.1:1/game/", "127.0.0.1:1", {}, /*installed=*/false);
  testsupport::Process launcher;
  copy.Start(launcher);
  std::string window = FindWindow(kTitle, 60s);
  ASSERT_FALSE(window.empty()) << copy.Log();
  ExpectNotWhiteAtFirstSight(window, QUILLFEN_TEST_BINARY_DIR "/installer-first-sight.png");
  ExpectSealIcon(window);
  std::this_thread::sleep_for(4s);  // the page, its first picture and the dialog's rise
  const fs::path shot = QUILLFEN_TEST_BINARY_DIR "/installer-view.png";
  ASSERT_TRUE(Screenshot(window, shot));
  // The dialog, 540 pixels wide in the middle below the title bar: the logo,
  // the folder field and the gold INSTALL button at its foot.
  ExpectDetailed(Region(shot, 290, 120, 540, 200), "the installer's logo and field");
  RegionStats below = Region(shot, 330, 360, 460, 260);
  ASSERT_TRUE(below.ok);
  EXPECT_GT(below.sd, 0.05) << "the lower half of the dialog is flat";
  // Somewhere in the lower part a row of the gold button: the brightest
  // red-over-blue row of 10 pixels.
  double best = 0;
  for (int y = 360; y < 640; y += 10) {
    RegionStats row = Region(shot, 330, y, 460, 10);
    if (row.ok) best = std::max(best, row.r - row.b);
  }
  EXPECT_GT(best, 0.25) << "no gold INSTALL button";
  EXPECT_TRUE(launcher.running());
  ASSERT_TRUE(ClickClose(window));
  EXPECT_TRUE(launcher.Wait(20s).has_value());
}

TEST_F(WindowTest, WithoutADisplayTheLauncherAsksForHelpAndExitsWithOne) {
  InstalledCopy copy("http://127.0.0.1:1/game/");
  auto options = copy.options();
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.timeout = 60000ms;
  auto r = testsupport::RunCommand({copy.exe().string()}, options);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("needs WebKitGTK and a graphical display"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(copy.events()));
}

TEST_F(WindowTest, PlayStartsTheClientAndTheLauncherEnds) {
  PublishedGame release;
  ASSERT_TRUE(release.nginx->ok()) << release.nginx->error();
  InstalledCopy copy(release.Files());
  // The stand-in client is not part of the release, so the update leaves it.
  fs::path marker = copy.dir() / "client-started";
  WriteScript(copy.dir() / "BrellinClient.exe", "echo \"$#\" > '" + marker.string() + "'\n");
  testsupport::Process launcher;
  copy.Start(launcher);
  ASSERT_TRUE(copy.WaitForMessage("Ready to play", 60s)) << copy.Log();
  std::string window = FindWindow(kTitle, 20s);
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(300ms);  // PLAY is enabled once "ready" is shown
  ASSERT_TRUE(ClickPlay(window));
  auto clicked = Clock::now();
  auto code = launcher.Wait(20s);
  ASSERT_TRUE(code.has_value()) << "the launcher did not close after PLAY";
  EXPECT_EQ(*code, 0);
  std::printf("the launcher ended %.2f s after PLAY\n",
              std::chrono::duration<double>(Clock::now() - clicked).count());
  EXPECT_GE(Clock::now() - clicked, 1000ms) << "it waits about 1.5 s before closing";
  for (int i = 0; i < 50 && !fs::exists(marker); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testsupport::ReadFileForTest(marker), "0\n");
  // The compatibility word lives in the launcher's per-user store.
  testsupport::ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", copy.options().env.at("XDG_CONFIG_HOME").value());
  env.Set("HOME", copy.options().env.at("HOME").value());
  EXPECT_NE(winx::CompatFlags((copy.dir() / "BrellinClient.exe").string()).find("HIGHDPIAWARE"),
            std::string::npos);
}

TEST_F(WindowTest, ClosingTheWindowDuringADownloadCancelsAndExits) {
  TempDir game, release;
  MakeGame(game.path(), 5);
  std::string big;
  uint32_t x = 7;
  for (int i = 0; i < 3000000; ++i) {
    x = x * 1664525 + 1013904223;
    big.push_back(static_cast<char>(x >> 24));
  }
  testsupport::WriteFileForTest(game / "Data/big.bin", big);
  Publish(game.path(), release.path(), "1");
  testsupport::FaultServer server;
  ServeRelease(server, release.path());
  auto sha = crypto::HashFile(game / "Data/big.bin");
  ASSERT_TRUE(sha);
  for (const char* suffix : {"", ".gz"}) {
    server.AddFault("/game/objects/" + sha->substr(0, 2) + "/" + *sha + suffix,
                    Fault::Slow(20000));  // minutes for the whole file
  }
  InstalledCopy copy(server.URL("/game/"));
  testsupport::Process launcher;
  copy.Start(launcher);
  ASSERT_TRUE(copy.WaitForMessage("Downloading 6 files", 60s)) << copy.Log();
  std::string window = FindWindow(kTitle, 20s);
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(500ms);  // the download is under way
  ASSERT_TRUE(ClickClose(window));
  auto pressed = Clock::now();
  auto code = launcher.Wait(20s);
  ASSERT_TRUE(code.has_value()) << "the launcher waited for its download";
  EXPECT_EQ(*code, 0);
  std::printf("closed during a download: the process ended %.3f s after the click\n",
              std::chrono::duration<double>(Clock::now() - pressed).count());
  auto messages = Messages(copy.Events());
  EXPECT_EQ(messages.back(), "Downloading 6 files") << "nothing reaches the page after close";
  EXPECT_FALSE(fs::exists(copy.dir() / "Data/big.bin"));
}

TEST_F(WindowTest, LauncherReplacesItselfWithTheReleasedBuild) {
  // A newer build: the same program with bytes appended, so its hash differs.
  TempDir build;
  fs::path newer = build / "Quillfen";
  std::string bytes = testsupport::ReadFileForTest(QUILLFEN_TEST_LAUNCHER);
  bytes += "\nquillfen test build 2\n";
  testsupport::WriteFileForTest(newer, bytes);
  ::chmod(newer.c_str(), 0755);
  PublishedGame release(newer);
  ASSERT_TRUE(release.nginx->ok()) << release.nginx->error();
  InstalledCopy copy(release.Files());
  // The new launcher is started by the old one, outside this test's process
  // group; whatever happens below, it must not outlive the test.
  struct Reaper {
    fs::path exe;
    ~Reaper() {
      for (pid_t pid : RunningAs(exe)) kill(pid, SIGKILL);
    }
  } reaper{copy.exe()};

  testsupport::Process first;
  copy.Start(first);
  auto code = first.Wait(60s);
  ASSERT_TRUE(code.has_value()) << "the old launcher did not end\n" << copy.Log();
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(copy.WaitForMessage("Ready to play", 60s)) << copy.Log();

  EXPECT_EQ(Messages(copy.Events()),
            (std::vector<std::string>{"Looking for updates", "Updating the launcher",
                                      "Looking for updates", "Checking the game files",
                                      "Downloading 5 files", "Ready to play"}));
  EXPECT_EQ(testsupport::ReadFileForTest(copy.exe()), bytes);
  EXPECT_FALSE(fs::exists(copy.dir() / "Quillfen.old.exe")) << "the new launcher removes it";
  EXPECT_FALSE(fs::exists(copy.dir() / "Quillfen.new.exe"));
  auto running = RunningAs(copy.exe());
  ASSERT_EQ(running.size(), 1u) << "the new launcher runs from the same path";
  EXPECT_NE(running[0], first.pid());

  // Close the new one through its page.
  std::string window = FindWindow(kTitle, 20s);
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(ClickClose(window));
  for (int i = 0; i < 200 && !RunningAs(copy.exe()).empty(); ++i) std::this_thread::sleep_for(100ms);
  auto left = RunningAs(copy.exe());
  for (pid_t pid : left) kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << "the new launcher did not end after its window closed";
}

}  // namespace
}  // namespace launcher_test
