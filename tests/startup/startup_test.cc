// Drives the real launcher executable through its start-up: each test copies
// the built program into a fresh folder (installed or not), points the
// per-user folders at temporary ones, and runs it with no display, so that
// message boxes go to standard error with their default answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/files.h"
#include "testsupport/env.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "winx/instance.h"
#include "winx/registry.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CommandOptions;
using testsupport::CommandResult;
using testsupport::RunCommand;

constexpr char kLockName[] = "Local\\QuillfenLauncher-QuillfenTWK";
constexpr char kTitle[] = "Quillfen - Tarnwick";
constexpr char kRelativeFolder[] = "Choose a full folder path, for example ";
constexpr char kQuestion[] = "Remove Quillfen - Tarnwick from this PC?";

fs::path BuiltLauncher() {
  for (const char* name : {"Quillfen", "Quillfen.exe"}) {
    fs::path p = fs::path(QUILLFEN_TEST_BINARY_DIR) / "src/launcher" / name;
    if (fs::exists(p)) return p;
  }
  return {};
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(BuiltLauncher().empty()) << "the launcher was not built";
    env_.Set("HOME", (root_ / "home").string())
        .Set("XDG_CONFIG_HOME", (root_ / "config").string())
        .Set("XDG_DATA_HOME", (root_ / "data").string())
        .Set("XDG_RUNTIME_DIR", (root_ / "run").string())
        .Set("LOCALAPPDATA", (root_ / "localappdata").string())
        .Unset("DISPLAY")
        .Unset("WAYLAND_DISPLAY");
    for (const char* d : {"home", "config", "data", "run", "localappdata"}) {
      fs::create_directories(root_ / d);
      fs::permissions(root_ / d, fs::perms::owner_all);
    }
  }

  // A copy of the launcher in root/NAME; installed when `installed`.
  fs::path Copy(const std::string& name, bool installed) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    fs::copy_file(BuiltLauncher(), dir / "Quillfen", fs::copy_options::overwrite_existing);
    if (installed) root_.Write(name + "/.quillfen/install.json", "{\"installed\": true}\n");
    return dir;
  }

  CommandResult Run(const fs::path& dir, std::vector<std::string> args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    args.insert(args.begin(), (dir / "Quillfen").string());
    CommandOptions o;
    o.timeout = timeout;
    return RunCommand(args, o);
  }

  testsupport::TempDir root_;
  testsupport::ScopedEnv env_;
};

// Window mode without a display ends with code 1 after saying the web view
// cannot be shown; install and uninstall mode say something else. These
// markers tell which road start-up took.
bool ReachedWindowMode(const CommandResult& r) {
  return r.exit_code == 1 && r.err.find(kRelativeFolder) == std::string::npos &&
         r.err.find(kQuestion) == std::string::npos &&
         r.err.find("--install needs a folder.") == std::string::npos &&
         r.err.find("Run the uninstall") == std::string::npos &&
         r.err.find("already running") == std::string::npos;
}

TEST_F(StartupTest, Switches) {
  fs::path plain = Copy("plain", false);
  fs::path inst = Copy("inst", true);
  struct Case {
    const char* name;
    fs::path dir;
    std::vector<std::string> args;
    int exit_code;
    std::string stderr_has;  // empty: window mode
  } cases[] = {
      {"uninstall in a copy that is not installed", plain, {"--uninstall"}, 1,
       "Run the uninstall from the installed Quillfen.exe."},
      {"uninstall wins over install, any case", plain, {"--install", "/tmp/x", "--Uninstall"}, 1,
       "Run the uninstall from the installed Quillfen.exe."},
      {"install as the last argument", plain, {"--INSTALL"}, 1, "--install needs a folder."},
      {"install followed by no-desktop takes it as the folder", plain,
       {"--install", "--no-desktop"}, 1,
       std::string(kRelativeFolder) + (root_ / "localappdata/Programs/Quillfen").string()},
      {"install=folder is not the switch", plain, {"--install=/tmp/x"}, 1, ""},
      {"first-run means nothing", plain, {"--first-run"}, 1, ""},
      {"an installed copy ignores install", inst, {"--install", "/tmp/x"}, 1, ""},
      {"an installed copy runs the uninstaller (no display: the answer is No)", inst,
       {"--uninstall"}, 0, kQuestion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = Run(c.dir, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.stderr_has.empty()) {
      EXPECT_TRUE(ReachedWindowMode(r)) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
    }
  }
}

TEST_F(StartupTest, InstallMarkerThatIsAFolderCountsAsMissing) {
  fs::path dir = Copy("odd", false);
  fs::create_directories(dir / ".quillfen/install.json");
  CommandResult r = Run(dir, {"--uninstall"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Run the uninstall from the installed Quillfen.exe."), std::string::npos);
}

// A stand-in for an installed launcher elsewhere: a script that records its
// working folder and argument count.
fs::path WriteRecorder(const fs::path& dir, const fs::path& marker) {
  fs::create_directories(dir);
  fs::path exe = dir / "Quillfen";
  std::ofstream(exe) << "#!/bin/sh\necho \"$PWD $#\" > '" << marker.string() << "'\n";
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return exe;
}

bool WaitForFile(const fs::path& p) {
  for (int i = 0; i < 100 && !fs::exists(p); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fs::exists(p);
}

TEST_F(StartupTest, HandsOverToTheRegisteredInstallation) {
  fs::path other = root_ / "Games/Quillfen";
  fs::path marker = root_ / "started.txt";
  WriteRecorder(other, marker);
  ASSERT_TRUE(winx::RegisterUninstall("QuillfenTWK", kTitle, "1.0.8", "Quillfen", other.string(),
                                      (other / "Quillfen").string(), 0));
  fs::path plain = Copy("download", false);
  CommandResult r = Run(plain, {"--install", (root_ / "elsewhere").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(WaitForFile(marker));
  std::string got = testsupport::ReadFileForTest(marker);
  EXPECT_EQ(got, other.string() + " 0\n");  // its own folder, no arguments
}

TEST_F(StartupTest, NoHandOverToItsOwnFolderOrAFolderWithoutTheLauncher) {
  fs::path plain = Copy("Self", false);
  // The copy's own folder however written (with a trailing separator,
  // through ".."), and a folder without the launcher file.
  fs::path marker = root_ / "started.txt";
  fs::create_directories(root_ / "x");
  fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  for (const std::string& registered :
       {(root_ / "Self/").string(), (root_ / "x/../Self").string(), empty.string()}) {
    SCOPED_TRACE(registered);
    ASSERT_TRUE(winx::RegisterUninstall("QuillfenTWK", kTitle, "1.0.8", "Quillfen", registered,
                                        registered + "/Quillfen", 0));
    CommandResult r = Run(plain, {});
    EXPECT_TRUE(ReachedWindowMode(r)) << r.err;
    EXPECT_FALSE(fs::exists(marker));
  }
  // Letter case counts on Linux: a folder named in other case is another
  // installation, and it gets the hand-over.
  WriteRecorder(root_ / "SELF", marker);
  ASSERT_TRUE(winx::RegisterUninstall("QuillfenTWK", kTitle, "1.0.8", "Quillfen",
                                      (root_ / "SELF").string(), (root_ / "SELF/Quillfen").string(),
                                      0));
  CommandResult r = Run(plain, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(WaitForFile(marker));
}

TEST_F(StartupTest, LockHeldElsewhereWaitsThenGivesUp) {
  auto [first, lock] = winx::SingleInstance(kLockName);
  ASSERT_TRUE(first);
  fs::path plain = Copy("plain", false);
  auto start = std::chrono::steady_clock::now();
  CommandResult r = Run(plain, {});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("The launcher is already running."), std::string::npos) << r.err;
  // It waited for the holder (about five seconds) before giving up.
  EXPECT_GE(took, std::chrono::seconds(4));
}

TEST_F(StartupTest, LockHeldByAWindowBringsItForward) {
  auto [first, lock] = winx::SingleInstance(kLockName);
  ASSERT_TRUE(first);
  std::atomic<int> asked{0};
  winx::ServeBringToFront(kTitle, [&] { asked++; });
  fs::path plain = Copy("plain", false);
  CommandResult r = Run(plain, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("already running"), std::string::npos) << r.err;
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(StartupTest, LockFreedWithinTheWaitLetsTheSecondCopyProceed) {
  auto [first, lock] = winx::SingleInstance(kLockName);
  ASSERT_TRUE(first);
  std::thread release([&lock = lock] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lock.reset();
  });
  fs::path plain = Copy("plain", false);
  CommandResult r = Run(plain, {});
  release.join();
  EXPECT_TRUE(ReachedWindowMode(r)) << r.err;
}

TEST_F(StartupTest, OverrideFileIsReadOnlyByAnInstalledCopy) {
  // The override renames the product, and so the lock: an installed copy
  // with it does not wait for the default lock; a copy that is not
  // installed never reads it and does.
  auto [first, lock] = winx::SingleInstance(kLockName);
  ASSERT_TRUE(first);
  const char* override_doc = R"({"id": "OtherGame", "needGB": "lots"})";
  fs::path inst = Copy("inst", true);
  root_.Write("inst/.quillfen/launcher.json", override_doc);
  CommandResult r = Run(inst, {});
  EXPECT_TRUE(ReachedWindowMode(r)) << r.err;

  fs::path plain = Copy("plain", false);
  root_.Write("plain/.quillfen/launcher.json", override_doc);
  r = Run(plain, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("The launcher is already running."), std::string::npos) << r.err;
}

TEST_F(StartupTest, AnyOverrideFileLetsTheLauncherStart) {
  // Whatever the file holds, or whatever it is, start-up carries on: here
  // into the uninstaller, which is reached only after the override step.
  fs::path inst = Copy("inst", true);
  const fs::path file = inst / ".quillfen/launcher.json";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"needGB beyond a double",
       [&] { root_.Write("inst/.quillfen/launcher.json", R"({"needGB":1e400})"); }},
      {"a huge number in an array",
       [&] { root_.Write("inst/.quillfen/launcher.json", "[1e999]"); }},
      {"not UTF-8", [&] { root_.Write("inst/.quillfen/launcher.json", "{\"title\": \"\xc3\"}"); }},
      {"a folder", [&] { fs::create_directories(file); }},
      {"a named pipe nobody writes to", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.make();
    CommandResult r = Run(inst, {"--uninstall"}, std::chrono::seconds(20));
    // No display: the uninstaller's question is answered No.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(" from this PC?\n\nThe folder " + inst.string() + " is deleted"),
              std::string::npos)
        << r.err;
  }
  fs::remove_all(file);
}

TEST_F(StartupTest, DeletesTheLeftoverOfASelfReplacement) {
  fs::path inst = Copy("inst", true);
  root_.Write("inst/Quillfen.old.exe", "old");
  Run(inst, {});
  EXPECT_FALSE(fs::exists(inst / "Quillfen.old.exe"));

  // With the setting written with a capital extension the stem keeps it.
  root_.Write("inst/.quillfen/launcher.json", R"({"exe": "Quillfen.EXE"})");
  root_.Write("inst/Quillfen.old.exe", "old");
  root_.Write("inst/Quillfen.EXE.old.exe", "old");
  Run(inst, {});
  EXPECT_FALSE(fs::exists(inst / "Quillfen.EXE.old.exe"));
  EXPECT_TRUE(fs::exists(inst / "Quillfen.old.exe"));

  // A copy that is not installed leaves such files alone.
  fs::path plain = Copy("plain", false);
  root_.Write("plain/Quillfen.old.exe", "old");
  Run(plain, {});
  EXPECT_TRUE(fs::exists(plain / "Quillfen.old.exe"));
}

// What a replacement cut off by a kill leaves: a downloaded new launcher
// beside the old one under its own name is deleted; when the own name is
// empty (the running launcher moved aside, the new one not yet renamed),
// the kept old launcher goes back under it, whichever copy starts.
TEST_F(StartupTest, PutsACutOffSelfReplacementInOrder) {
  fs::path inst = Copy("inst", true);
  const std::string program = testsupport::ReadFileForTest(inst / "Quillfen");
  root_.Write("inst/Quillfen.new.exe", "a new launcher, downloaded");
  EXPECT_TRUE(ReachedWindowMode(Run(inst, {})));
  EXPECT_FALSE(fs::exists(inst / "Quillfen.new.exe"));
  EXPECT_EQ(testsupport::ReadFileForTest(inst / "Quillfen"), program);

  for (const std::string started : {"Quillfen.old.exe", "Quillfen.new.exe"}) {
    SCOPED_TRACE(started);
    fs::rename(inst / "Quillfen", inst / "Quillfen.old.exe");
    fs::copy_file(inst / "Quillfen.old.exe", inst / "Quillfen.new.exe");
    CommandOptions o;
    o.timeout = std::chrono::seconds(60);
    EXPECT_TRUE(ReachedWindowMode(RunCommand({(inst / started).string()}, o)));
    EXPECT_EQ(testsupport::ReadFileForTest(inst / "Quillfen"), program);
    EXPECT_NE(fs::status(inst / "Quillfen").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_FALSE(fs::exists(inst / "Quillfen.old.exe"));
    EXPECT_FALSE(fs::exists(inst / "Quillfen.new.exe"));
  }
  // Only the new launcher is left: it takes the name.
  fs::rename(inst / "Quillfen", inst / "Quillfen.new.exe");
  EXPECT_TRUE(ReachedWindowMode(RunCommand({(inst / "Quillfen.new.exe").string()})));
  EXPECT_EQ(testsupport::ReadFileForTest(inst / "Quillfen"), program);
  EXPECT_FALSE(fs::exists(inst / "Quillfen.new.exe"));
}

}  // namespace
