// The installer's whole road under a private Xvfb, driven from outside as a
// player would: the downloaded launcher installs itself (install mode), the
// installed copy opens its window with "--first-run" and brings the game to
// a release served by nginx on 127.0.0.1, its shortcuts are there and
// recorded, and the uninstaller is answered by clicking its real dialogs.
// Also the page's folder picker (browse) over a real window.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "desktop_fixture.h"
#include "launcher/app.h"
#include "launcher/config.h"
#include "launcher/page_bridge.h"
#include "launcher/pages.h"
#include "launcher_fixture.h"
#include "testsupport/env.h"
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
using testsupport::TempDir;

constexpr char kTitle[] = "Quillfen - Tarnwick";
constexpr char kLink[] = "Quillfen - Tarnwick.desktop";
constexpr char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuillfenTWK";

class InstallCycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The windows of this process (the folder picker above all, which
    // remembers folders and settings) see private per-user folders, never
    // the real user's.
    home_ = new TempDir();
    env_ = new testsupport::ScopedEnv();
    env_->Set("HOME", (home_->path() / "home").string())
        .Set("XDG_CONFIG_HOME", (home_->path() / "config").string())
        .Set("XDG_DATA_HOME", (home_->path() / "data").string())
        .Set("XDG_CACHE_HOME", (home_->path() / "cache").string())
        .Set("GSETTINGS_BACKEND", "memory");
    std::string error;
    xvfb_ = testsupport::Xvfb::Start(&error).release();
    if (xvfb_ == nullptr) start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
    delete env_;
    delete home_;
  }
  void SetUp() override { ASSERT_NE(xvfb_, nullptr) << *start_error_; }

  static testsupport::Xvfb* xvfb_;
  static std::string* start_error_;
  static TempDir* home_;
  static testsupport::ScopedEnv* env_;
};
testsupport::Xvfb* InstallCycleTest::xvfb_ = nullptr;
std::string* InstallCycleTest::start_error_ = nullptr;
TempDir* InstallCycleTest::home_ = nullptr;
testsupport::ScopedEnv* InstallCycleTest::env_ = nullptr;

// A player's machine: private HOME, XDG folders and LOCALAPPDATA, and the
// built launcher as downloaded.
class Machine {
 public:
  Machine() {
    for (const char* d : {"home", "config", "data", "cache", "run", "local", "tmp", "Downloads"}) {
      fs::create_directories(root_ / d);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all);
    download_ = root_ / "Downloads/Quillfen";
    fs::copy_file(QUILLFEN_TEST_LAUNCHER, download_);
    env_.env = {{"HOME", (root_ / "home").string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"XDG_CACHE_HOME", (root_ / "cache").string()},
                {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                {"LOCALAPPDATA", (root_ / "local").string()},
                {"TMPDIR", (root_ / "tmp").string()},
                {"QUILLFEN_TEST_EVENTS", events().string()},
                {"QUILLFEN_DEBUG", std::nullopt}};
    env_.cwd = root_ / "home";
    env_.timeout = 60s;
  }

  const fs::path& root() const { return root_.path(); }
  const fs::path& download() const { return download_; }
  fs::path events() const { return root_ / "events.txt"; }
  fs::path log() const { return root_ / "launcher.log"; }
  std::string Log() const {
    auto text = common::ReadFile(log());
    return text ? *text : "";
  }
  fs::path StartMenuLink() const { return root_ / "data/applications" / kLink; }
  fs::path DesktopLink() const { return root_ / "home/Desktop" / kLink; }
  fs::path ViewData() const { return root_ / "local/Quillfen/WebView2"; }
  const testsupport::CommandOptions& options() const { return env_; }

  bool WaitForMessage(const std::string& message, std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto m = Messages(ReadEventsFile(events()));
      if (std::find(m.begin(), m.end(), message) != m.end()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  nlohmann::json UninstallEntry() const {
    auto text = common::ReadFile(root_ / "config/quillfen/registry.json");
    if (!text) return nullptr;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains(kUninstallKey)) return nullptr;
    return doc[kUninstallKey];
  }

 private:
  TempDir root_;
  fs::path download_;
  testsupport::CommandOptions env_;
};

// Kills whatever still runs `exe` when the test ends, however it ends: the
// launchers here are started detached, outside the test's process group.
struct Reaper {
  fs::path exe;
  ~Reaper() {
    for (pid_t pid : RunningAs(exe)) kill(pid, SIGKILL);
  }
};

// A visible window of process `pid` titled `title`, other than `except`
// (X reuses the ids of a client that has gone, so a window of an ended
// process may come back under its id). xdotool's conditions are joined
// with "or" unless --all is given: without it the launcher's own window,
// which has the same title and is still closing when the uninstaller
// starts, was taken for the uninstaller's question.
std::string FindWindowOf(pid_t pid, const std::string& title, const std::string& except,
                         std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::istringstream ids(Output({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                   std::to_string(pid), "--name", title}));
    std::string id;
    while (std::getline(ids, id)) {
      if (!id.empty() && id != except) return id;
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// The buttons of a GTK message dialog share its bottom row: No on the left
// half and Yes on the right, or OK across the whole width.
bool ClickButton(const std::string& dialog, int index, int count) {
  Geometry g = WindowGeometry(dialog);
  if (g.w <= 0) return false;
  return ClickAt(dialog, g.w * (2 * index + 1) / (2 * count), -15);
}
bool ClickYes(const std::string& dialog) { return ClickButton(dialog, 1, 2); }
bool ClickNo(const std::string& dialog) { return ClickButton(dialog, 0, 2); }
bool ClickOK(const std::string& dialog) { return ClickButton(dialog, 0, 1); }

// The process's command line, arguments separated by spaces.
std::string CommandLine(pid_t pid) {
  auto raw = common::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw) return "";
  std::string s = *raw;
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST_F(InstallCycleTest, InstallUpdateAndUninstallByClicks) {
  TempDir game, served;
  MakeGame(game.path(), 4711);
  Publish(game.path(), served / "game", "2026.12.1");
  testsupport::NginxServer nginx(served.path());
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  Machine m;
  // A folder that holds only the data folder is used as it is; the override
  // file there points the installed copy at the served release.
  const fs::path parent = m.root() / "My Games";
  const fs::path target = parent / "Tarnwick";
  nlohmann::json override_file = {{"files", nginx.URL("/game/")}, {"server", "127.0.0.1:1"}};
  testsupport::WriteFileForTest(target / ".quillfen/launcher.json", override_file.dump());
  const fs::path exe = target / "Quillfen";
  Reaper reaper{exe};

  // 1. Install mode ends at once; the installed copy opens its window.
  auto r = testsupport::RunCommand({m.download().string(), "--install", target.string()},
                                   m.options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(m.WaitForMessage("Ready to play", 90s)) << m.Log();
  auto running = RunningAs(exe);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(CommandLine(running[0]), exe.string() + " --first-run");
  std::string why;
  EXPECT_TRUE(SameFiles(game.path(), target, {"Quillfen"}, &why)) << why;
  std::string window = FindWindow(kTitle, 20s);
  ASSERT_FALSE(window.empty());

  // 2. The shortcuts are there and recorded; the uninstall entry names the
  // folder.
  EXPECT_TRUE(fs::exists(m.StartMenuLink()));
  EXPECT_TRUE(fs::exists(m.DesktopLink()));
  std::string record = testsupport::ReadFileForTest(target / ".quillfen/install.json");
  EXPECT_NE(record.find(R"("desktopShortcutMade":true,"startMenuShortcutMade":true})"),
            std::string::npos)
      << record;
  EXPECT_EQ(m.UninstallEntry()["InstallLocation"], target.string());
  EXPECT_TRUE(fs::is_directory(m.ViewData()));

  // The game's compatibility flag, as a start of the game leaves it, and
  // another program's.
  const fs::path client = target / "BrellinClient.exe";
  {
    testsupport::ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", (m.root() / "config").string());
    ASSERT_TRUE(winx::AddCompatFlag(client.string(), "HIGHDPIAWARE"));
    ASSERT_TRUE(winx::AddCompatFlag("/opt/other/game", "HIGHDPIAWARE"));
  }

  // 3. The window closes and the uninstaller starts at once, as the
  // system's list of programs starts it; it waits for the ending window.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(ClickAt(window, -28, 28));  // the page's close button
  testsupport::Process uninstaller;
  std::string error;
  ASSERT_TRUE(uninstaller.Start({exe.string(), "--uninstall"}, m.log(), m.options(), &error))
      << error;
  std::string question = FindWindowOf(uninstaller.pid(), kTitle, "", 30s);
  ASSERT_FALSE(question.empty()) << "no confirmation\n" << m.Log();
  std::this_thread::sleep_for(500ms);  // let it paint
  (void)testsupport::RunCommand(
      {"import", "-window", "root", QUILLFEN_TEST_BINARY_DIR "/uninstall-question.png"});
  ASSERT_TRUE(ClickYes(question));
  std::string done = FindWindowOf(uninstaller.pid(), kTitle, question, 30s);
  ASSERT_FALSE(done.empty()) << "no done message\n" << m.Log();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(ClickOK(done));
  auto code = uninstaller.Wait(20s);
  ASSERT_TRUE(code.has_value()) << "the uninstaller did not end\n" << m.Log();
  EXPECT_EQ(*code, 0) << m.Log();
  auto ended = Clock::now();

  // 4. Within a few seconds the folder is gone, with its shortcuts and the
  // uninstall entry; the web view's data stays.
  while (fs::exists(target) && Clock::now() - ended < 15s) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(target)) << "still there after 15 s";
  std::printf("the folder was gone %.1f s after the uninstaller ended\n",
              std::chrono::duration<double>(Clock::now() - ended).count());
  EXPECT_TRUE(fs::is_directory(parent)) << "only the install folder goes";
  EXPECT_FALSE(fs::exists(m.StartMenuLink()));
  EXPECT_FALSE(fs::exists(m.DesktopLink()));
  EXPECT_TRUE(m.UninstallEntry().is_null());
  EXPECT_TRUE(fs::is_directory(m.ViewData()));
  testsupport::ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", (m.root() / "config").string());
  EXPECT_EQ(winx::CompatFlags(client.string()), "");
  EXPECT_EQ(winx::CompatFlags("/opt/other/game"), "~ HIGHDPIAWARE");
}

TEST_F(InstallCycleTest, AnsweringNoRemovesNothing) {
  Machine m;
  const fs::path target = m.root() / "Tarnwick";
  fs::create_directories(target);
  fs::copy_file(QUILLFEN_TEST_LAUNCHER, target / "Quillfen");
  testsupport::WriteFileForTest(target / ".quillfen/install.json",
                                R"({"installed":"2026-01-01T00:00:00Z","desktopShortcut":true})");
  testsupport::WriteFileForTest(target / "Data/map01.dat", "game");
  testsupport::WriteFileForTest(m.StartMenuLink(), "[Desktop Entry]\n");
  testsupport::Process uninstaller;
  ASSERT_TRUE(uninstaller.Start({(target / "Quillfen").string(), "--uninstall"}, m.log(),
                                m.options()));
  std::string question = FindWindowOf(uninstaller.pid(), kTitle, "", 30s);
  ASSERT_FALSE(question.empty()) << m.Log();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(ClickNo(question));
  auto code = uninstaller.Wait(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  std::this_thread::sleep_for(3s);  // a removal command would have run by now
  EXPECT_TRUE(fs::exists(target / "Quillfen"));
  EXPECT_TRUE(fs::exists(target / ".quillfen/install.json"));
  EXPECT_EQ(testsupport::ReadFileForTest(target / "Data/map01.dat"), "game");
  EXPECT_TRUE(fs::exists(m.StartMenuLink()));
}

// ---- The folder picker behind browse -------------------------------------------

TEST_F(InstallCycleTest, BrowseShowsTheFolderPickerOverTheWindow) {
  TempDir root;
  const fs::path start = root / "Start Here";
  fs::create_directories(start);
  httplib::Server page;
  page.Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!DOCTYPE html><title>picker test</title><script>"
                    "setTimeout(() => window.pageLoaded(), 100);</script>",
                    "text/html");
    res.set_header("Connection", "close");
  });
  int port = page.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { page.listen_after_bind(); });

  webview::Options opt;
  opt.title = "picker test";
  opt.allowed_origin = "http://127.0.0.1:" + std::to_string(port);
  auto host = webview::Create(opt);
  ASSERT_TRUE(host);
  launcher::App app;
  ASSERT_TRUE(launcher::DecodeConfig(launcher::BuiltinDocument(), app.cfg));
  launcher::PageBridge bridge(host.get());
  app.setBridge(&bridge);
  ASSERT_TRUE(launcher::page::bindAll(app, *host));
  std::vector<std::string> answers;  // window thread
  std::atomic<size_t> answered{0};
  std::atomic<bool> loaded{false};
  ASSERT_TRUE(webview::Bind(*host, "report", [&](std::string answer) {
    answers.push_back(answer);
    answered = answers.size();
  }));
  ASSERT_TRUE(webview::Bind(*host, "pageLoaded", [&] { loaded = true; }));
  host->Navigate(opt.allowed_origin + "/index.html");

  // The page asks three times; the user confirms at once, confirms again
  // (the start folder does not exist yet: the picker opens at its nearest
  // folder), then cancels.
  const std::vector<std::string> starts = {start.string(), (start / "missing/deeper").string(),
                                           start.string()};
  const std::vector<std::string> keys = {"Return", "Return", "Escape"};
  std::string transient_for, window_id;
  std::thread user([&] {
    for (int i = 0; i < 300 && !loaded; ++i) std::this_thread::sleep_for(50ms);
    window_id = FindWindow("^picker test$", 20s);
    for (size_t i = 0; i < starts.size(); ++i) {
      nlohmann::json start_text = starts[i];
      bridge.dispatch([&host, start_text] {
        host->Eval("window.browse(" + start_text.dump() + ").then(window.report)");
      });
      std::string picker = FindWindow("Choose where to install Quillfen - Tarnwick", 20s);
      if (picker.empty()) break;
      if (i == 0) {
        std::string prop = Output({"xprop", "-id", picker, "WM_TRANSIENT_FOR"});
        transient_for = prop.substr(prop.rfind(' ') + 1);
      }
      std::this_thread::sleep_for(500ms);
      TypeKeys(picker, {keys[i]});
      for (int k = 0; k < 200 && answered <= i; ++k) std::this_thread::sleep_for(50ms);
    }
    bridge.close();
  });
  host->Run();
  user.join();
  bridge.detach();
  host.reset();
  page.stop();
  serving.join();

  EXPECT_EQ(answers, (std::vector<std::string>{start.string(), start.string(), ""}));
  ASSERT_FALSE(window_id.empty());
  EXPECT_EQ(std::stoull(transient_for, nullptr, 16), std::stoull(window_id))
      << "the picker is modal over the launcher's window";
}

}  // namespace
}  // namespace launcher_test
