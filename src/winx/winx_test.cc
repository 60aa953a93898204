// Tests of the winx services that need no display, on the real system: real
// processes (the winx_helper program and copies of /bin/sleep), real locks,
// sockets and files. Every test points HOME, XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR at its own temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "testsupport/env.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "winx/disk.h"
#include "winx/instance.h"
#include "winx/internal.h"
#include "winx/process.h"
#include "winx/registry.h"

extern char** environ;

namespace winx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLayersKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
constexpr const char* kUninstallRoot = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Waits (up to a generous bound that only proves "it did not hang") until
// `done` holds.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool FileHas(const fs::path& p, const std::string& text) {
  return Slurp(p).find(text) != std::string::npos;
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

void CopyExecutable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// State of process `pid` from /proc (R, S, Z, ...) and its parent, or
// nullopt when it is gone.
struct ProcStat {
  char state;
  pid_t ppid;
};
std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::string s = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = s.rfind(')');
  if (s.empty() || paren == std::string::npos) return std::nullopt;
  std::istringstream rest(s.substr(paren + 1));
  ProcStat st{};
  rest >> st.state >> st.ppid;
  return st;
}

// The ids of the zombies whose parent is this process.
std::vector<pid_t> OurZombies() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto st = ReadProcStat(std::stoi(name));
    if (st && st->ppid == ::getpid() && st->state == 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// Each test gets private HOME, config and runtime folders.
class WinxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "config");
    fs::create_directories(tmp_ / "run");
    fs::permissions(tmp_ / "run", fs::perms::owner_all);
    env_.Set("HOME", (tmp_ / "home").string())
        .Set("XDG_CONFIG_HOME", (tmp_ / "config").string())
        .Set("XDG_RUNTIME_DIR", (tmp_ / "run").string());
  }

  fs::path Store() const { return tmp_ / "config" / "quillfen" / "registry.json"; }
  json StoreDoc() const { return json::parse(Slurp(Store()), nullptr, /*allow_exceptions=*/false); }
  void WriteStore(const json& doc) const {
    fs::create_directories(Store().parent_path());
    std::ofstream(Store()) << doc.dump(2);
  }

  // Starts winx_helper with `args`; its output goes to a log file in the
  // test folder, returned through `log`.
  testsupport::Process Helper(const std::vector<std::string>& args, fs::path* log,
                              const testsupport::CommandOptions& options = {}) {
    static int n = 0;
    *log = tmp_ / ("helper-" + std::to_string(++n) + ".log");
    std::vector<std::string> argv = {WINX_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Process p;
    std::string err;
    EXPECT_TRUE(p.Start(argv, *log, options, &err)) << err;
    return p;
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv env_;
};

// ---- Compatibility flags -----------------------------------------------------

TEST_F(WinxTest, CompatFlagWordRules) {
  const std::string prog = "/games/Tarnwick/BrellinClient.exe";
  struct Case {
    const char* what;
    std::optional<json> before;  // the stored value; nullopt: no value
    bool add;
    std::optional<json> after;  // nullopt: the value is gone
  } cases[] = {
      {"add to a missing value", std::nullopt, true, "~ HIGHDPIAWARE"},
      {"add to an empty value", "", true, "~ HIGHDPIAWARE"},
      {"add after other words", "~ RUNASADMIN", true, "~ RUNASADMIN HIGHDPIAWARE"},
      {"add keeps the old text as it was", "~  RUNASADMIN", true, "~  RUNASADMIN HIGHDPIAWARE"},
      {"add finds the word in any case", "~ highdpiaware", true, "~ highdpiaware"},
      {"add over a value that is not text", 7, true, "~ HIGHDPIAWARE"},
      {"remove the only word", "~ HIGHDPIAWARE", false, std::nullopt},
      {"remove keeps the others", "~ RUNASADMIN HIGHDPIAWARE", false, "~ RUNASADMIN"},
      {"remove rewrites with single spaces", "~  RUNASADMIN", false, "~ RUNASADMIN"},
      {"remove in any case, without tilde", "HighDpiAware", false, std::nullopt},
      {"remove every copy", "~ HIGHDPIAWARE RUNASADMIN highdpiaware", false, "~ RUNASADMIN"},
      {"remove from a missing value", std::nullopt, false, std::nullopt},
      {"remove leaves a value that is not text", 7, false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json doc = json::object();
    doc[kLayersKey] = json::object();
    doc[kLayersKey]["/other/program"] = "~ RUNASADMIN";
    if (c.before) doc[kLayersKey][prog] = *c.before;
    WriteStore(doc);

    if (c.add) {
      ASSERT_TRUE(AddCompatFlag(prog, "HIGHDPIAWARE"));
    } else {
      RemoveCompatFlag(prog, "HIGHDPIAWARE");
    }
    json got = StoreDoc();
    ASSERT_TRUE(got.is_object()) << Slurp(Store());
    const json& layers = got[kLayersKey];
    if (c.after) {
      ASSERT_TRUE(layers.contains(prog));
      EXPECT_EQ(layers[prog], *c.after);
      if (c.after->is_string()) {
        EXPECT_EQ(CompatFlags(prog), c.after->get<std::string>());
      }
    } else {
      EXPECT_FALSE(layers.contains(prog));
      EXPECT_EQ(CompatFlags(prog), "");
    }
    EXPECT_EQ(layers["/other/program"], "~ RUNASADMIN");  // other values untouched
  }
}

TEST_F(WinxTest, RemoveCompatFlagNeverCreatesTheStore) {
  RemoveCompatFlag("/games/x", "HIGHDPIAWARE");
  EXPECT_FALSE(fs::exists(Store()));
  // Nor the Layers key in an existing store.
  WriteStore(json{{"unrelated", json::object()}});
  RemoveCompatFlag("/games/x", "HIGHDPIAWARE");
  EXPECT_FALSE(StoreDoc().contains(kLayersKey));
  EXPECT_EQ(CompatFlags("/games/x"), "");
}

TEST_F(WinxTest, ConcurrentWritersLoseNothing) {
  // Four processes add 40 values each at the same time; a read-modify-write
  // without the store's lock loses some of them.
  constexpr int kProcs = 4, kEach = 40;
  std::vector<testsupport::Process> procs;
  for (int i = 0; i < kProcs; ++i) {
    fs::path log;
    procs.push_back(
        Helper({"addflags", "/p" + std::to_string(i) + "/", std::to_string(kEach)}, &log));
  }
  for (auto& p : procs) {
    auto code = p.Wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
  }
  json doc = StoreDoc();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc[kLayersKey].size(), static_cast<size_t>(kProcs * kEach));
  for (int i = 0; i < kProcs; ++i) {
    for (int k = 0; k < kEach; ++k) {
      const std::string prog = "/p" + std::to_string(i) + "/" + std::to_string(k);
      ASSERT_EQ(CompatFlags(prog), "~ HIGHDPIAWARE") << prog;
    }
  }
  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(Store().parent_path())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(".tmp-") || e.path().extension() == ".tmp") << e.path();
  }
}

// ---- Uninstall entry ---------------------------------------------------------

TEST_F(WinxTest, UninstallEntryRoundTrip) {
  const std::string key = std::string(kUninstallRoot) + "QuillfenTWK";
  ASSERT_TRUE(AddCompatFlag("/games/q/BrellinClient.exe", "HIGHDPIAWARE"));
  ASSERT_TRUE(RegisterUninstall("QuillfenTWK", "Quillfen - Tarnwick", "1.0.8", "Quillfen",
                                "/games/Quillfen", "/games/Quillfen/Quillfen", 0));
  json doc = StoreDoc();
  ASSERT_TRUE(doc.contains(key)) << doc.dump();
  const json want = {
      {"DisplayName", "Quillfen - Tarnwick"},
      {"DisplayVersion", "1.0.8"},
      {"Publisher", "Quillfen"},
      {"InstallLocation", "/games/Quillfen"},
      {"DisplayIcon", "/games/Quillfen/Quillfen,0"},
      {"UninstallString", "\"/games/Quillfen/Quillfen\" --uninstall"},
      {"NoModify", 1},
      {"NoRepair", 1},
  };
  EXPECT_EQ(doc[key], want);  // and so no EstimatedSize for size 0
  EXPECT_EQ(InstalledDir("QuillfenTWK"), "/games/Quillfen");
  EXPECT_EQ(InstalledDir("quillfentwk"), "/games/Quillfen");  // registry keys ignore case
  EXPECT_EQ(InstalledDir("OtherGame"), "");
  EXPECT_EQ(InstalledDir(""), "");

  // Registering again updates the values in place and adds the size.
  ASSERT_TRUE(RegisterUninstall("QuillfenTWK", "Quillfen - Tarnwick", "1.0.9", "Quillfen",
                                "/games/Q2", "/games/Q2/Quillfen", 6000000));
  doc = StoreDoc();
  EXPECT_EQ(doc[key]["EstimatedSize"], 6000000);
  EXPECT_EQ(doc[key]["DisplayVersion"], "1.0.9");
  EXPECT_EQ(InstalledDir("QuillfenTWK"), "/games/Q2");

  UnregisterUninstall("QuillfenTWK");
  doc = StoreDoc();
  EXPECT_FALSE(doc.contains(key));
  EXPECT_EQ(InstalledDir("QuillfenTWK"), "");
  // The rest of the store stays.
  EXPECT_EQ(CompatFlags("/games/q/BrellinClient.exe"), "~ HIGHDPIAWARE");
  UnregisterUninstall("QuillfenTWK");  // a second time is harmless
  EXPECT_FALSE(RegisterUninstall("", "n", "v", "p", "/d", "/d/x", 0));
}

TEST_F(WinxTest, StoreFallsBackToHomeAndKeepsADamagedDocument) {
  env_.Unset("XDG_CONFIG_HOME");
  const fs::path home_store = tmp_ / "home" / ".config" / "quillfen" / "registry.json";
  ASSERT_TRUE(RegisterUninstall("X", "n", "v", "p", "/d", "/d/x", 1));
  EXPECT_TRUE(fs::exists(home_store));
  EXPECT_EQ(InstalledDir("X"), "/d");

  // A document that is not JSON is set aside, not overwritten.
  std::ofstream(home_store) << "{ damaged";
  EXPECT_EQ(InstalledDir("X"), "");
  ASSERT_TRUE(AddCompatFlag("/g/c", "HIGHDPIAWARE"));
  EXPECT_EQ(CompatFlags("/g/c"), "~ HIGHDPIAWARE");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(home_store.parent_path())) {
    if (e.path().filename().string().starts_with("registry.json.damaged-")) {
      ++aside;
      EXPECT_EQ(Slurp(e.path()), "{ damaged");
    }
  }
  EXPECT_EQ(aside, 1);
}

// ---- FreeSpace ---------------------------------------------------------------

TEST_F(WinxTest, FreeSpaceOfAPathThatDoesNotExistYet) {
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(tmp_.path().c_str(), &vfs), 0);
  const uint64_t direct = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  auto got = FreeSpace((tmp_ / "New" / "Sub").string());
  ASSERT_TRUE(got) << got.error().text();
  // Other processes may write meanwhile; the same file system is what counts.
  const uint64_t slack = 256ull << 20;
  EXPECT_LE(*got, direct + slack);
  EXPECT_GE(*got + slack, direct);

  // The walk stops at the nearest existing parent: a missing folder under
  // /proc reports /proc's own free space (none), not that of "/".
  auto proc = FreeSpace("/proc/quillfen-no-such-entry/a/b");
  ASSERT_TRUE(proc) << proc.error().text();
  EXPECT_EQ(*proc, 0u);

  // A relative path walks up to the current folder.
  auto rel = FreeSpace("quillfen-no-such-folder/sub");
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_GT(*rel, 0u);
}

// ---- RunningFrom -------------------------------------------------------------

TEST_F(WinxTest, RunningFromListsTheFolderAndItsSubfoldersOnly) {
  const fs::path base = tmp_ / "g";
  CopyExecutable("/bin/sleep", base / "Games/Q/bin/x");
  CopyExecutable("/bin/sleep", base / "GAMES/q/y");      // other case, same folder by name
  CopyExecutable("/bin/sleep", base / "Games/Quill/z");  // same letters, sibling folder
  CopyExecutable("/bin/sleep", base / "Games/Q/gone");
  fs::create_directory_symlink(base / "Games", base / "link");
  std::vector<testsupport::Process> procs;
  for (const char* rel : {"Games/Q/bin/x", "GAMES/q/y", "Games/Quill/z", "Games/Q/gone"}) {
    testsupport::Process p;
    std::string err;
    ASSERT_TRUE(p.Start({(base / rel).string(), "60"}, {}, {}, &err)) << err;
    procs.push_back(std::move(p));
  }
  // An executable deleted while it runs still runs from the folder.
  fs::remove(base / "Games/Q/gone");

  struct Case {
    std::string folder;
    std::vector<std::string> want;
  } cases[] = {
      {(base / "Games/Q").string(), {"gone", "x", "y"}},
      {(base / "Games/Q/").string(), {"gone", "x", "y"}},
      {(base / "games/./q/bin/..").string(), {"gone", "x", "y"}},
      {(base / "Games/Q/bin").string(), {"x"}},
      {(base / "Games/Quill").string(), {"z"}},
      {(base / "link/Q").string(), {"gone", "x", "y"}},  // through a link to the folder
      {(base / "Games/Qu").string(), {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::vector<std::string> got = RunningFrom(c.folder);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(WinxTest, RunningFromNeverListsTheCallerButListsTwoCopies) {
  const fs::path dir = tmp_ / "Install";
  CopyExecutable(WINX_HELPER, dir / "helper");
  CopyExecutable("/bin/sleep", dir / "s");
  testsupport::Process s1, s2;
  ASSERT_TRUE(s1.Start({(dir / "s").string(), "60"}));
  ASSERT_TRUE(s2.Start({(dir / "s").string(), "60"}));
  testsupport::Process probe;
  ASSERT_TRUE(probe.Start(
      {(dir / "helper").string(), "runningfrom", dir.string(), (tmp_ / "list").string()}));
  auto code = probe.Wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(Slurp(tmp_ / "list"), "s\ns\n");
}

// ---- Start -------------------------------------------------------------------

TEST_F(WinxTest, StartDetachesWithNullStdioAndNoInheritedDescriptors) {
  const fs::path work = tmp_ / "work dir";
  fs::create_directories(work);
  const fs::path out = tmp_ / "report";
  // Descriptors opened without close-on-exec must not reach the program.
  int leaky = ::open("/dev/zero", O_RDONLY);
  int leaky_pipe[2];
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::pipe(leaky_pipe), 0);

  const std::vector<std::string> args = {"report",        out.string(),    "two words",        "",
                                         "quote\"inside", "back\\slash\\", "\xc3\xa9t\xc3\xa9"};
  auto st = Start(WINX_HELPER, args, work.string());
  ::close(leaky);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(Eventually([&] { return fs::exists(out); }));

  std::map<std::string, std::vector<std::string>> report;
  std::istringstream lines(Slurp(out));
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    report[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  EXPECT_EQ(report["cwd"], std::vector<std::string>{work.string()});
  EXPECT_EQ(report["arg"], std::vector<std::string>(args.begin() + 2, args.end()));
  EXPECT_EQ(report["fd"], (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  // Its own session and process group.
  ASSERT_EQ(report["pid"].size(), 1u);
  EXPECT_EQ(report["sid"], report["pid"]);
  EXPECT_EQ(report["pgid"], report["pid"]);

  // Once the program has ended nothing of it is left as our zombie (it was
  // never our child: the intermediate process is reaped inside Start).
  const pid_t pid = std::stoi(report["pid"][0]);
  EXPECT_TRUE(Eventually([&] {
    auto s = ReadProcStat(pid);
    return !s || s->state == 'Z';
  }));
  if (auto s = ReadProcStat(pid)) {
    EXPECT_NE(s->ppid, ::getpid());
  }
  EXPECT_EQ(OurZombies(), std::vector<pid_t>{});
}

TEST_F(WinxTest, StartReportsWhatKeptTheProgramFromRunning) {
  const fs::path plain = tmp_ / "not-executable";
  std::ofstream(plain) << "data";
  struct Case {
    std::string what, program, workdir, want;
  } cases[] = {
      {"missing program", (tmp_ / "no-such-program").string(), tmp_.path().string(),
       "No such file or directory"},
      {"not executable", plain.string(), tmp_.path().string(), "Permission denied"},
      {"missing working folder", WINX_HELPER, (tmp_ / "no-such-dir").string(),
       "chdir " + (tmp_ / "no-such-dir").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = Start(c.program, {}, c.workdir);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.want), std::string::npos) << st.error().text();
    EXPECT_NE(st.error().text().find(c.program), std::string::npos) << st.error().text();
  }
  EXPECT_EQ(OurZombies(), std::vector<pid_t>{});
}

TEST_F(WinxTest, StartResolvesARelativeProgramAgainstTheCallersFolder) {
  CopyExecutable(WINX_HELPER, tmp_ / "bin" / "helper");
  fs::create_directories(tmp_ / "elsewhere");
  const fs::path old = fs::current_path();
  fs::current_path(tmp_.path());
  auto st = Start("bin/helper", {"report", (tmp_ / "r").string()}, (tmp_ / "elsewhere").string());
  fs::current_path(old);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(Eventually([&] { return fs::exists(tmp_ / "r"); }));
  EXPECT_TRUE(FileHas(tmp_ / "r", "cwd=" + (tmp_ / "elsewhere").string() + "\n"));
}

// ---- Single instance ---------------------------------------------------------

TEST_F(WinxTest, SingleInstanceIsHeldAcrossProcessesUntilTheHolderDies) {
  const std::string name = "Local\\QuillfenLauncher-Test";
  fs::path log1, log2;
  testsupport::Process holder = Helper({"lock", name}, &log1);
  ASSERT_TRUE(Eventually([&] { return FileHas(log1, "locked\n"); })) << Slurp(log1);

  auto [first, lock] = SingleInstance(name);
  EXPECT_FALSE(first);
  EXPECT_EQ(lock, nullptr);
  // Names that differ only where the file name had to be encoded stay apart.
  for (const char* other : {"Local_QuillfenLauncher-Test", "Local%5CQuillfenLauncher-Test",
                            "Local/QuillfenLauncher-Test", "local\\QuillfenLauncher-Test"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(SingleInstance(other).first);
  }

  // The holder dies without any chance to clean up.
  holder.Signal(SIGKILL);
  ASSERT_TRUE(holder.Wait(15s).has_value());
  auto [again, handle] = SingleInstance(name);
  EXPECT_TRUE(again);
  ASSERT_NE(handle, nullptr);

  // Now we hold it: another process is turned away, until we let go.
  testsupport::Process second = Helper({"lock", name}, &log2);
  ASSERT_TRUE(second.Wait(15s).has_value());
  EXPECT_EQ(Slurp(log2), "busy\n");
  handle.reset();
  fs::path log3;
  testsupport::Process third = Helper({"lock", name}, &log3);
  EXPECT_TRUE(Eventually([&] { return FileHas(log3, "locked\n"); })) << Slurp(log3);
}

TEST_F(WinxTest, SingleInstanceIsNotInheritedByStartedPrograms) {
  const std::string name = "Local\\QuillfenLauncher-Inherit";
  auto [first, lock] = SingleInstance(name);
  ASSERT_TRUE(first);
  ASSERT_NE(lock, nullptr);
  // A child started by a plain spawn inherits every descriptor that is not
  // close-on-exec.
  pid_t child = -1;
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  lock.reset();
  EXPECT_TRUE(SingleInstance(name).first);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(WinxTest, SingleInstanceWithoutARuntimeFolder) {
  // With XDG_RUNTIME_DIR unset or unusable, a private folder in /tmp holds
  // the lock, and two processes still meet there.
  const std::string name = "Local\\QuillfenLauncher-Fallback-" + std::to_string(::getpid());
  for (std::optional<std::string> runtime :
       {std::optional<std::string>(), std::optional<std::string>((tmp_ / "missing").string()),
        std::optional<std::string>("relative/run")}) {
    SCOPED_TRACE(runtime.value_or("(unset)"));
    testsupport::ScopedEnv env;
    if (runtime) {
      env.Set("XDG_RUNTIME_DIR", *runtime);
    } else {
      env.Unset("XDG_RUNTIME_DIR");
    }
    fs::path log;
    testsupport::Process holder = Helper({"lock", name}, &log);
    ASSERT_TRUE(Eventually([&] { return FileHas(log, "locked\n"); })) << Slurp(log);
    EXPECT_FALSE(SingleInstance(name).first);
    struct stat st;
    const std::string dir = "/tmp/quillfen-" + std::to_string(::getuid());
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    holder.Stop(SIGKILL);
  }
  ::unlink(
      ("/tmp/quillfen-" + std::to_string(::getuid()) + "/quillfen-lock-Local%5C" + name.substr(6))
          .c_str());
}

// ---- Bring to front ----------------------------------------------------------

TEST_F(WinxTest, BringToFrontReachesTheServingProcess) {
  const std::string title = "Quillfen - Tarnwick";
  EXPECT_FALSE(BringToFront(title));  // nobody serves yet

  fs::path log;
  testsupport::Process server = Helper({"serve", title}, &log);
  ASSERT_TRUE(Eventually([&] { return FileHas(log, "serving\n"); })) << Slurp(log);
  EXPECT_TRUE(BringToFront(title));
  EXPECT_TRUE(BringToFront(title));
  EXPECT_TRUE(Eventually([&] { return Count(Slurp(log), "presented\n") == 2; })) << Slurp(log);
  EXPECT_FALSE(BringToFront("Another Window"));

  // The server dies and leaves its socket behind: nobody answers, and a new
  // server takes the place over.
  server.Signal(SIGKILL);
  ASSERT_TRUE(server.Wait(15s).has_value());
  EXPECT_FALSE(BringToFront(title));
  std::atomic<int> presented{0};
  ServeBringToFront(title, [&presented] { ++presented; });
  EXPECT_TRUE(BringToFront(title));
  EXPECT_EQ(presented.load(), 1);
  EXPECT_EQ(Count(Slurp(log), "presented\n"), 2u);
}

TEST_F(WinxTest, BringToFrontIgnoresOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string title = "Quillfen - Tarnwick";
  std::atomic<int> presented{0};
  ServeBringToFront(title, [&presented] { ++presented; });
  fs::path sock;
  for (const auto& e : fs::directory_iterator(tmp_ / "run")) {
    if (e.path().extension() == ".sock") sock = e.path();
  }
  ASSERT_FALSE(sock.empty());
  // Open the way to the socket for everyone, so that only the peer check
  // stands between another user and the window.
  fs::permissions(tmp_.path(), fs::perms::all);
  fs::permissions(tmp_ / "run", fs::perms::all);
  fs::permissions(sock, fs::perms::all);

  const std::string request = "present " + title + "\n";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  pid_t child = ::fork();
  if (child == 0) {
    // Another user asks as a well-behaved client would.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    // A server that hangs up at once makes the send fail: refused as well.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) _exit(0);
    char reply[16];
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    _exit(n > 0 ? 1 : 0);  // 1: the server answered
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 3, 4: could not connect as another user";
  EXPECT_EQ(presented.load(), 0);
  // The same user is still served.
  EXPECT_TRUE(BringToFront(title));
  EXPECT_EQ(presented.load(), 1);
}

TEST_F(WinxTest, BringToFrontWorksWithALongRuntimeFolder) {
  // A runtime folder too long for a socket path falls back to an abstract
  // socket name; both ends agree on it.
  fs::path deep = tmp_ / "run";
  while (deep.string().size() < 120) deep /= "deeper-folder-name";
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all);
  env_.Set("XDG_RUNTIME_DIR", deep.string());
  const std::string title = "Quillfen long " + std::to_string(::getpid());
  fs::path log;
  testsupport::Process server = Helper({"serve", title}, &log);
  ASSERT_TRUE(Eventually([&] { return FileHas(log, "serving\n"); })) << Slurp(log);
  EXPECT_TRUE(BringToFront(title));
  EXPECT_TRUE(Eventually([&] { return FileHas(log, "presented\n"); })) << Slurp(log);
}

}  // namespace
}  // namespace winx
