// The installer and the uninstaller of the real launcher executable, without
// a display: each test gets a machine of its own (HOME, XDG folders,
// LOCALAPPDATA in a temp folder) with a downloaded copy of the built
// launcher, runs `Quillfen --install FOLDER [--no-desktop]` or
// `Quillfen --uninstall` and looks at the folders, the shortcuts and the
// per-user store afterwards. Message boxes go to standard error as
// "TITLE: TEXT" and a question is answered No; the answer Yes, by a click,
// is tested with the window (tests/launcher/install_cycle_test.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CommandOptions;
using testsupport::CommandResult;
using testsupport::RunCommand;

constexpr char kTitle[] = "Quillfen - Tarnwick";
constexpr char kLink[] = "Quillfen - Tarnwick.desktop";
constexpr char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuillfenTWK";

fs::path BuiltLauncher() {
  return fs::path(QUILLFEN_TEST_BINARY_DIR) / "src/launcher/Quillfen";
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One user's machine: private per-user folders and a downloaded launcher.
class Machine {
 public:
  Machine() {
    for (const char* d : {"home", "config", "data", "run", "local", "tmp", "Downloads"}) {
      fs::create_directories(root_ / d);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all);
    download_ = root_ / "Downloads/Quillfen";
    fs::copy_file(BuiltLauncher(), download_);
    env_.env = {{"HOME", (root_ / "home").string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                {"LOCALAPPDATA", (root_ / "local").string()},
                {"TMPDIR", (root_ / "tmp").string()},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"QUILLFEN_TEST_EVENTS", std::nullopt}};
    env_.cwd = root_ / "home";
    env_.timeout = 60s;
  }

  const fs::path& root() const { return root_.path(); }
  const fs::path& download() const { return download_; }
  fs::path StartMenuLink() const { return root_ / "data/applications" / kLink; }
  fs::path DesktopLink() const { return root_ / "home/Desktop" / kLink; }
  std::string DefaultDir() const { return (root_ / "local/Programs/Quillfen").string(); }
  const CommandOptions& options() const { return env_; }

  // Runs a launcher with `args`.
  CommandResult Run(const fs::path& exe, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, env_);
  }
  CommandResult Install(const std::string& folder, bool desktop = true) const {
    std::vector<std::string> args = {"--install", folder};
    if (!desktop) args.push_back("--no-desktop");
    return Run(download_, args);
  }

  // The uninstall entry in the per-user store, or null.
  nlohmann::json UninstallEntry() const {
    auto text = common::ReadFile(root_ / "config/quillfen/registry.json");
    if (!text) return nullptr;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains(kUninstallKey)) return nullptr;
    return doc[kUninstallKey];
  }

 private:
  testsupport::TempDir root_;
  fs::path download_;
  CommandOptions env_;
};

// Pids of processes whose executable is `exe`.
std::vector<int> RunningAs(const fs::path& exe) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe && !ec) out.push_back(std::stoi(name));
  }
  return out;
}

// The box that a failed install or uninstall shows, as it reaches stderr.
std::string Box(const std::string& text) { return std::string(kTitle) + ": " + text + "\n"; }

// The value of `key` in a .desktop file.
std::string DesktopKey(const fs::path& file, const std::string& key) {
  std::string text = testsupport::ReadFileForTest(file);
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

// Makes `folder` look installed: the given record and a launcher file.
void FakeInstallation(const fs::path& folder, const std::string& record,
                      const std::string& launcher = "an older launcher") {
  testsupport::WriteFileForTest(folder / ".quillfen/install.json", record);
  testsupport::WriteFileForTest(folder / "Quillfen", launcher);
}

// A copy of a long-running system program under `path`, so that the
// process list shows it as running from that folder.
void CopyProgram(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
}

TEST(InstallMode, AFreshFolderGetsTheLauncherRecordShortcutsAndUninstallEntry) {
  Machine m;
  const fs::path target = m.root() / "Games/Tarnwick";  // missing: made as it is
  CommandResult r = m.Install(target.string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const fs::path exe = target / "Quillfen";
  EXPECT_EQ(testsupport::ReadFileForTest(exe), testsupport::ReadFileForTest(m.download()));
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(target / "Quillfen.tmp"));
  EXPECT_TRUE(fs::exists(m.download())) << "the downloaded copy stays where it is";

  // The record: local time with its offset, compact, members in order.
  std::string record = testsupport::ReadFileForTest(target / ".quillfen/install.json");
  EXPECT_TRUE(std::regex_match(
      record, std::regex(R"re(\{"installed":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re"
                         R"re("desktopShortcut":true,"desktopShortcutMade":true,)re"
                         R"re("startMenuShortcutMade":true\})re")))
      << record;

  // Both shortcuts start the installed launcher in its folder, with the
  // icon it wrote into its data folder, and pass the Desktop Entry check.
  for (const fs::path& link : {m.StartMenuLink(), m.DesktopLink()}) {
    SCOPED_TRACE(link.string());
    ASSERT_TRUE(fs::exists(link));
    EXPECT_EQ(DesktopKey(link, "Name"), kTitle);
    EXPECT_EQ(DesktopKey(link, "Exec"), exe.string());
    EXPECT_EQ(DesktopKey(link, "Path"), target.string());
    EXPECT_EQ(DesktopKey(link, "Icon"), (target / ".quillfen/icon.png").string());
    auto check = RunCommand({"desktop-file-validate", link.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }
  EXPECT_TRUE(testsupport::ReadFileForTest(target / ".quillfen/icon.png").starts_with("\x89PNG"));

  nlohmann::json entry = m.UninstallEntry();
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["DisplayName"], kTitle);
  EXPECT_EQ(entry["DisplayVersion"], QUILLFEN_TEST_VERSION);
  EXPECT_EQ(entry["Publisher"], "Quillfen");
  EXPECT_EQ(entry["InstallLocation"], target.string());
  EXPECT_EQ(entry["DisplayIcon"], exe.string() + ",0");
  EXPECT_EQ(entry["UninstallString"], "\"" + exe.string() + "\" --uninstall");
  EXPECT_EQ(entry["EstimatedSize"], 5220000);
}

TEST(InstallMode, NoDesktopMakesOnlyTheStartMenuShortcut) {
  Machine m;
  const fs::path target = m.root() / "Tarnwick";
  CommandResult r = m.Install(target.string(), /*desktop=*/false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string record = testsupport::ReadFileForTest(target / ".quillfen/install.json");
  EXPECT_NE(record.find(R"("desktopShortcut":false,"startMenuShortcutMade":true})"),
            std::string::npos)
      << record;
  EXPECT_TRUE(fs::exists(m.StartMenuLink()));
  EXPECT_FALSE(fs::exists(m.DesktopLink()));
}

TEST(InstallMode, AFolderHoldingOtherThingsGetsASubfolder) {
  Machine m;
  const fs::path games = m.root() / "Games";
  testsupport::WriteFileForTest(games / "notes.txt", "mine");
  testsupport::WriteFileForTest(games / "Saves/slot1", "mine too");
  // The subfolder may exist already and hold anything.
  testsupport::WriteFileForTest(games / "Quillfen/readme.txt", "kept");
  CommandResult r = m.Install(games.string() + "/");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(games / "Quillfen/Quillfen"));
  EXPECT_TRUE(fs::exists(games / "Quillfen/.quillfen/install.json"));
  EXPECT_EQ(testsupport::ReadFileForTest(games / "Quillfen/readme.txt"), "kept");
  EXPECT_EQ(testsupport::ReadFileForTest(games / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(games / "Quillfen.tmp"));
  EXPECT_FALSE(fs::exists(games / ".quillfen"));
  EXPECT_EQ(m.UninstallEntry()["InstallLocation"], (games / "Quillfen").string());
  EXPECT_EQ(DesktopKey(m.StartMenuLink(), "Path"), (games / "Quillfen").string());
}

TEST(InstallMode, AnEarlierInstallationIsInstalledAgainInPlace) {
  Machine m;
  const fs::path target = m.root() / "Tarnwick";
  // Game files, an old launcher and a record whose shortcuts were made once;
  // the user has deleted the desktop one since, and keeps an own Start-menu
  // entry of that name.
  FakeInstallation(target,
                   R"({"installed":"2020-01-01T00:00:00Z","desktopShortcut":true,)"
                   R"("desktopShortcutMade":true,"startMenuShortcutMade":true})");
  testsupport::WriteFileForTest(target / "Data/map01.dat", "game data");
  testsupport::WriteFileForTest(target / "Quillfen.old.exe", "left by a self-replacement");
  testsupport::WriteFileForTest(m.StartMenuLink(), "the user's own entry");

  CommandResult r = m.Install(target.string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testsupport::ReadFileForTest(target / "Quillfen"),
            testsupport::ReadFileForTest(m.download()));
  EXPECT_FALSE(fs::exists(target / "Quillfen/Quillfen")) << "no subfolder for an installation";
  EXPECT_EQ(testsupport::ReadFileForTest(target / "Data/map01.dat"), "game data");
  // A new record with the flags started afresh: the existing entry is only
  // recorded, the deleted desktop shortcut is made again.
  std::string record = testsupport::ReadFileForTest(target / ".quillfen/install.json");
  EXPECT_EQ(record.find("2020-01-01"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("desktopShortcutMade":true,"startMenuShortcutMade":true})"),
            std::string::npos)
      << record;
  EXPECT_EQ(testsupport::ReadFileForTest(m.StartMenuLink()), "the user's own entry");
  EXPECT_TRUE(fs::exists(m.DesktopLink()));
  // The installed copy was started: as an installed copy it clears the
  // self-replacement's leftover.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(target / "Quillfen.old.exe"); }, 20s));
}

TEST(InstallMode, RefusedFoldersAreNamedInTheMessage) {
  Machine m;
  const std::string system = "That folder belongs to the system. Choose a folder of your own, "
                             "for example " + m.DefaultDir();
  const std::string relative = "Choose a full folder path, for example " + m.DefaultDir();
  struct Case {
    std::string folder;
    std::string message;
  } cases[] = {
      {"/usr/local/games/Tarnwick", system},
      {"/", system},
      {"/home/../var/tmp", system},
      {"Games/Tarnwick", relative},
      {"~/Games", relative},
      {"", relative},
      {"--no-desktop", relative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    CommandResult r = m.Install(c.folder);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, Box(c.message));
  }
  EXPECT_FALSE(fs::exists(m.root() / "home/Games"));
  EXPECT_TRUE(m.UninstallEntry().is_null());
  EXPECT_FALSE(fs::exists(m.StartMenuLink()));
}

// Runs `argv` with a 1 MB tmpfs mounted at `mount_point` in a mount
// namespace of its own; nullopt when this machine allows no such namespace.
std::optional<CommandResult> OnSmallDisk(const Machine& m, const fs::path& mount_point,
                                         const std::vector<std::string>& argv) {
  fs::create_directories(mount_point);
  for (std::vector<std::string> prefix :
       {std::vector<std::string>{"unshare", "--mount"},
        std::vector<std::string>{"unshare", "--mount", "--map-root-user"}}) {
    std::vector<std::string> probe = prefix;
    probe.insert(probe.end(), {"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                               mount_point.string()});
    if (RunCommand(probe).exit_code != 0) continue;
    std::vector<std::string> full = prefix;
    full.insert(full.end(), {"/bin/sh", "-c",
                             "mount -t tmpfs -o size=1m tmpfs \"$1\" && shift && exec \"$@\"", "sh",
                             mount_point.string()});
    full.insert(full.end(), argv.begin(), argv.end());
    return RunCommand(full, m.options());
  }
  return std::nullopt;
}

TEST(InstallMode, AFullDiskIsRefusedWithItsFreeSpace) {
  Machine m;
  const fs::path small = m.root() / "small";
  auto r = OnSmallDisk(m, small,
                       {m.download().string(), "--install", (small / "Tarnwick").string()});
  if (!r) GTEST_SKIP() << "no mount namespace for a small tmpfs on this machine";
  EXPECT_EQ(r->exit_code, 1) << r->err;
  EXPECT_EQ(r->err, Box("The drive has 0.0 GB free; the game needs about 6 GB."));
  EXPECT_TRUE(fs::is_empty(small)) << "the tmpfs went with its namespace; nothing reached here";
  EXPECT_TRUE(m.UninstallEntry().is_null());
}

TEST(InstallMode, ALauncherFileInUse) {
  Machine m;
  // A launcher of the folder is running. On Linux the rename gives the name
  // to the new file while the running program keeps its own: the install
  // goes through and the running program is not disturbed.
  const fs::path running = m.root() / "Running";
  FakeInstallation(running, R"({"installed":"x","desktopShortcut":false})");
  CopyProgram(running / "Quillfen");
  testsupport::Process old_launcher;
  ASSERT_TRUE(old_launcher.Start({(running / "Quillfen").string(), "60"}));
  CommandResult r = m.Install(running.string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testsupport::ReadFileForTest(running / "Quillfen"),
            testsupport::ReadFileForTest(m.download()));
  EXPECT_TRUE(old_launcher.running());
  EXPECT_FALSE(fs::exists(running / "Quillfen.tmp"));

  // A launcher name that cannot be replaced (a folder holds it): the rename
  // fails with the system's reason and the copy stays beside it as ".tmp".
  Machine m2;
  const fs::path blocked = m2.root() / "Blocked";
  testsupport::WriteFileForTest(blocked / ".quillfen/install.json", "{}");
  testsupport::WriteFileForTest(blocked / "Quillfen/inside", "x");
  r = m2.Install(blocked.string());
  EXPECT_EQ(r.exit_code, 1);
  const fs::path tmp = blocked / "Quillfen.tmp";
  const std::string expected = std::string(kTitle) +
                               ": Cannot copy the launcher into the folder: rename " +
                               tmp.string() + " " + (blocked / "Quillfen").string() + ": ";
  EXPECT_TRUE(r.err.starts_with(expected)) << r.err;
  EXPECT_EQ(testsupport::ReadFileForTest(tmp), testsupport::ReadFileForTest(m2.download()));
  EXPECT_EQ(testsupport::ReadFileForTest(blocked / ".quillfen/install.json"), "{}")
      << "the record is written only after the launcher";
}

// ---- Uninstall mode ----------------------------------------------------------------

TEST(UninstallMode, RunningProgramsOfTheFolderAreNamedAndNothingIsRemoved) {
  Machine m;
  const fs::path target = m.root() / "Tarnwick";
  ASSERT_EQ(m.Install(target.string()).exit_code, 0);
  const fs::path exe = target / "Quillfen";
  // The copy that the installer started ends at once without a display.
  ASSERT_TRUE(WaitUntil([&] { return RunningAs(exe).empty(); }, 20s));
  const std::string question = "Remove Quillfen - Tarnwick from this PC?\n\nThe folder " +
                               target.string() +
                               " is deleted with everything in it, including screenshots and "
                               "logs.";
  auto everything_there = [&] {
    return fs::exists(exe) && fs::exists(target / ".quillfen/install.json") &&
           fs::exists(m.StartMenuLink()) && fs::exists(m.DesktopLink()) &&
           m.UninstallEntry().is_object();
  };

  // The game client runs: refused at once, by name.
  {
    CopyProgram(target / "BrellinClient.exe");
    testsupport::Process client;
    ASSERT_TRUE(client.Start({(target / "BrellinClient.exe").string(), "60"}));
    auto started = std::chrono::steady_clock::now();
    CommandResult r = m.Run(exe, {"--uninstall"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, Box("Close the game first (BrellinClient.exe)."));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "a client is not waited for";
    EXPECT_TRUE(everything_there());
  }
  // A launcher of the folder that is just ending is waited for; then the
  // question comes, and its answer No (the default without a display)
  // changes nothing.
  {
    CopyProgram(target / "bin/Quillfen");
    testsupport::Process ending;
    ASSERT_TRUE(ending.Start({(target / "bin/Quillfen").string(), "1"}));
    CommandResult r = m.Run(exe, {"--uninstall"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, Box(question));
    EXPECT_TRUE(everything_there());
  }
  // A launcher that stays open is named after the wait.
  {
    testsupport::Process staying;
    ASSERT_TRUE(staying.Start({(target / "bin/Quillfen").string(), "60"}));
    auto started = std::chrono::steady_clock::now();
    CommandResult r = m.Run(exe, {"--uninstall"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, Box("Close the game first (Quillfen)."));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(everything_there());
  }
}

TEST(InstallMode, ShortcutsOfAStrangeFolderStartTheInstalledCopy) {
  Machine m;
  // Every character that a shell or the Desktop Entry rules give a meaning.
  const fs::path target =
      m.root() / "Tarn wick 'q' \"dq\" $HOME %f %% `touch pwned` back\\slash;&|<>*?#()~";
  testsupport::WriteFileForTest(target / ".quillfen/install.json", "{}");  // reinstalled in place
  CommandResult r = m.Install(target.string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DesktopKey(m.StartMenuLink(), "Name"), kTitle);
  auto check = RunCommand({"desktop-file-validate", m.StartMenuLink().string()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  // Once the copy that the installer started has ended (it has no display),
  // start the shortcut: it is the installed copy when it clears the
  // self-replacement's leftover in that folder.
  const fs::path exe = target / "Quillfen";
  ASSERT_TRUE(WaitUntil([&] { return RunningAs(exe).empty(); }, 20s));
  testsupport::WriteFileForTest(target / "Quillfen.old.exe", "leftover");
  CommandResult launched = RunCommand({"gio", "launch", m.DesktopLink().string()}, m.options());
  ASSERT_EQ(launched.exit_code, 0) << launched.err;
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(target / "Quillfen.old.exe"); }, 20s));
  for (const char* stray : {"pwned", "home/pwned"}) {
    EXPECT_FALSE(fs::exists(m.root() / stray)) << stray;
  }
}

}  // namespace
