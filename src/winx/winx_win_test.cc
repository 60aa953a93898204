// Tests of the Windows backends of winx on real Win32 calls (run under Wine
// by the test suite): free space, the registry under HKEY_CURRENT_USER, the
// named mutex across processes, the process snapshot, detached starts with
// the command-line quoting convention, the known folders and a message box.
// Other processes are copies of winx_win_helper.exe (WINX_HELPER).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "testsupport/temp_dir.h"
#include "winx/dialogs.h"
#include "winx/disk.h"
#include "winx/instance.h"
#include "winx/internal.h"
#include "winx/process.h"
#include "winx/registry.h"
#include "winx/shortcuts.h"

namespace winx {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A path of the build machine as Windows sees it (Wine maps / to Z:).
std::string WindowsPath(std::string p) {
  if (p.starts_with("/")) p = "Z:" + p;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

std::string Helper() { return WindowsPath(WINX_HELPER); }

std::string Unique(std::string_view prefix) {
  std::random_device r;
  return std::string(prefix) + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(r());
}

std::string Utf8(const fs::path& p) { return internal::FromUtf16(p.native()); }

// Waits up to `seconds` for `file` to exist with content; its content, or
// empty text.
std::string WaitForFile(const fs::path& file, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(file, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// A REG_SZ or REG_DWORD value under HKEY_CURRENT_USER read with the system's
// own call; nullopt when missing.
std::optional<std::wstring> RegString(const std::wstring& key, const wchar_t* name) {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}
std::optional<DWORD> RegDword(const std::wstring& key, const wchar_t* name) {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

const std::wstring kLayers =
    L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

TEST(WinxWinTest, FreeSpaceOfAPathThatDoesNotExistYet) {
  TempDir dir;
  auto here = FreeSpace(Utf8(dir.path()));
  ASSERT_TRUE(here) << here.error().text();
  EXPECT_GT(*here, 0u);
  auto below = FreeSpace(Utf8(dir / "New" / "Sub"));
  ASSERT_TRUE(below) << below.error().text();
  // The same drive, asked twice: equal up to what others wrote meanwhile.
  const uint64_t diff = *here > *below ? *here - *below : *below - *here;
  EXPECT_LT(diff, uint64_t{256} << 20);

  // A drive letter that the system does not have.
  const DWORD drives = GetLogicalDrives();
  char letter = 0;
  for (char c = 'Y'; c >= 'D'; --c) {
    if ((drives & (1u << (c - 'A'))) == 0) {
      letter = c;
      break;
    }
  }
  ASSERT_NE(letter, 0) << "every drive letter is taken";
  for (std::string p : {std::string(1, letter) + ":\\New\\Sub", std::string(1, letter) + ":\\"}) {
    SCOPED_TRACE(p);
    auto none = FreeSpace(p);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no such drive");
  }
}

TEST(WinxWinTest, UninstallEntryWritesEveryValueAndIsRemovedWhole) {
  const std::string id = Unique("QuillfenTest-");
  const std::wstring key =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + internal::ToUtf16(id);
  const std::string exe = "C:\\Games\\Bob's Tarnwick\\Quillfen.exe";
  for (uint32_t size_kb : {uint32_t{0}, uint32_t{123456}}) {
    SCOPED_TRACE(size_kb);
    ASSERT_TRUE(RegisterUninstall(id, "Tarnwick", "1.0.8", "Quillfen",
                                  "C:\\Games\\Bob's Tarnwick", exe, size_kb));
    EXPECT_EQ(RegString(key, L"DisplayName"), L"Tarnwick");
    EXPECT_EQ(RegString(key, L"DisplayVersion"), L"1.0.8");
    EXPECT_EQ(RegString(key, L"Publisher"), L"Quillfen");
    EXPECT_EQ(RegString(key, L"InstallLocation"), L"C:\\Games\\Bob's Tarnwick");
    EXPECT_EQ(RegString(key, L"DisplayIcon"), L"C:\\Games\\Bob's Tarnwick\\Quillfen.exe,0");
    EXPECT_EQ(RegString(key, L"UninstallString"),
              L"\"C:\\Games\\Bob's Tarnwick\\Quillfen.exe\" --uninstall");
    EXPECT_EQ(RegDword(key, L"NoModify"), DWORD{1});
    EXPECT_EQ(RegDword(key, L"NoRepair"), DWORD{1});
    if (size_kb == 0) {
      EXPECT_FALSE(RegDword(key, L"EstimatedSize").has_value());
    } else {
      EXPECT_EQ(RegDword(key, L"EstimatedSize"), DWORD{size_kb});
    }
    EXPECT_EQ(InstalledDir(id), "C:\\Games\\Bob's Tarnwick");
    UnregisterUninstall(id);
    HKEY h = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
    EXPECT_EQ(InstalledDir(id), "");
  }
  // Text beyond ASCII survives the UTF-16 boundary both ways.
  ASSERT_TRUE(RegisterUninstall(id, "Tärnwick", "1", "Q", "C:\\Spiele\\Tärnwick ☃", exe, 0));
  EXPECT_EQ(InstalledDir(id), "C:\\Spiele\\Tärnwick ☃");
  UnregisterUninstall(id);
  // An empty id is refused instead of naming the whole Uninstall key.
  EXPECT_FALSE(RegisterUninstall("", "x", "1", "Q", "C:\\x", exe, 0));
}

TEST(WinxWinTest, CompatFlagWordsInTheLayersValue) {
  const std::string program = "C:\\Games\\" + Unique("Q") + "\\BrellinClient.exe";
  const std::wstring name = internal::ToUtf16(program);
  auto set = [&](const std::optional<std::string>& text) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kLayers.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &h, nullptr),
              ERROR_SUCCESS);
    if (text) {
      const std::wstring w = internal::ToUtf16(*text);
      RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                     static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(h, name.c_str());
    }
    RegCloseKey(h);
  };
  auto get = [&]() -> std::optional<std::string> {
    auto w = RegString(kLayers, name.c_str());
    if (!w) return std::nullopt;
    return internal::FromUtf16(*w);
  };
  struct Case {
    std::optional<std::string> before;
    bool add;
    std::optional<std::string> after;  // nullopt: no value
  };
  const Case cases[] = {
      {std::nullopt, true, "~ HIGHDPIAWARE"},
      {"~ RUNASADMIN", true, "~ RUNASADMIN HIGHDPIAWARE"},
      {"~ highdpiaware", true, "~ highdpiaware"},
      {"~ HIGHDPIAWARE", false, std::nullopt},
      {"~ RUNASADMIN HIGHDPIAWARE", false, "~ RUNASADMIN"},
      {"~  RUNASADMIN", false, "~ RUNASADMIN"},
      {std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.value_or("(no value)") + (c.add ? " + " : " - ") + "HIGHDPIAWARE");
    set(c.before);
    if (c.add) {
      ASSERT_TRUE(AddCompatFlag(program, "HIGHDPIAWARE"));
    } else {
      RemoveCompatFlag(program, "HIGHDPIAWARE");
    }
    EXPECT_EQ(get(), c.after);
    EXPECT_EQ(CompatFlags(program), c.after.value_or(""));
  }
  set(std::nullopt);
}

TEST(WinxWinTest, SingleInstanceIsHeldAcrossProcessesUntilTheHolderEnds) {
  TempDir dir;
  const std::string name = "Local\\" + Unique("QuillfenTest-");
  {
    auto [first, lock] = SingleInstance(name);
    ASSERT_TRUE(first);
    ASSERT_NE(lock, nullptr);
    // A second open of the same name, even in this process, is not first.
    auto [again, none] = SingleInstance(name);
    EXPECT_FALSE(again);
    EXPECT_EQ(none, nullptr);
    // Another process sees it taken.
    ASSERT_TRUE(Start(Helper(), {"hold", name, "0", Utf8(dir / "first.txt")}, Utf8(dir.path())));
    EXPECT_EQ(WaitForFile(dir / "first.txt"), "taken");
  }
  // Released with the handle: another process takes it and holds it.
  ASSERT_TRUE(Start(Helper(), {"hold", name, "3", Utf8(dir / "second.txt")}, Utf8(dir.path())));
  ASSERT_EQ(WaitForFile(dir / "second.txt"), "held");
  EXPECT_FALSE(SingleInstance(name).first);
  // ... until it ends.
  bool freed = false;
  for (int i = 0; i < 200 && !freed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    freed = SingleInstance(name).first;
  }
  EXPECT_TRUE(freed);
}

TEST(WinxWinTest, StartQuotesEveryArgumentAndDetaches) {
  TempDir dir;
  const std::vector<std::string> args = {
      "plain", "two words", "", "say \"hi\"", "C:\\dir\\", "C:\\dir with space\\",
      "back\\\\\"slash", "tab\there", "Tärnwick ☃"};
  std::vector<std::string> full = {"args", Utf8(dir / "out.txt")};
  full.insert(full.end(), args.begin(), args.end());
  fs::create_directories(dir / "work dir");
  ASSERT_TRUE(Start(Helper(), full, Utf8(dir / "work dir")));
  const std::string out = WaitForFile(dir / "out.txt");
  ASSERT_FALSE(out.empty()) << "the started program did not report";
  std::string expected;
  for (const auto& a : args) expected += "arg " + a + "\n";
  expected += "cwd " + Utf8(dir / "work dir") + "\n";
  // The null device for all three standard streams.
  expected += "stdin char\nstdout char\nstderr char\n";
  EXPECT_EQ(out, expected);
}

TEST(WinxWinTest, StartReportsAMissingProgram) {
  TempDir dir;
  auto st = Start(Utf8(dir / "missing.exe"), {}, Utf8(dir.path()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::StartsWith(st.error().text(), "start " + Utf8(dir / "missing.exe") + ": "))
      << st.error().text();
}

TEST(WinxWinTest, RunningFromListsTheFolderAndItsSubfoldersOnly) {
  TempDir dir;
  const fs::path q = dir / "Q";
  const fs::path copies[] = {q / "bin" / "x.exe", q / "y.exe", dir / "Quill" / "z.exe"};
  for (const auto& c : copies) {
    fs::create_directories(c.parent_path());
    fs::copy_file(fs::path(internal::ToUtf16(Helper())), c);
  }
  const fs::path stop = dir / "stop";
  for (const auto& c : copies) ASSERT_TRUE(Start(Utf8(c), {"wait", Utf8(stop)}, Utf8(dir.path())));
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> found;
  for (int i = 0; i < 100; ++i) {
    found = sorted(RunningFrom(Utf8(q)));
    if (found.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"x.exe", "y.exe"}));
  // Without regard to case, with a trailing separator and dot elements.
  std::string upper = Utf8(q);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(sorted(RunningFrom(upper)), (std::vector<std::string>{"x.exe", "y.exe"}));
  EXPECT_EQ(sorted(RunningFrom(Utf8(q) + "\\bin\\..\\.\\")),
            (std::vector<std::string>{"x.exe", "y.exe"}));
  EXPECT_EQ(sorted(RunningFrom(Utf8(q / "bin"))), (std::vector<std::string>{"x.exe"}));
  // The calling process is never listed, though it runs from its folder.
  const std::string self = WindowsPath(fs::path(QUILLFEN_TEST_BINARY_DIR).string());
  for (const auto& name : RunningFrom(self)) EXPECT_NE(common::Lower(name), "winx_win_test.exe");

  testsupport::WriteFileForTest(stop, "stop");
  for (int i = 0; i < 100 && !RunningFrom(Utf8(dir.path())).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(RunningFrom(Utf8(dir.path())).empty());
}

TEST(WinxWinTest, KnownFoldersOfTheCurrentUser) {
  const std::string desktop = Desktop();
  const std::string programs = StartMenuPrograms();
  for (const std::string& f : {desktop, programs}) {
    SCOPED_TRACE(f);
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(f.substr(1, 2), ":\\");
  }
  EXPECT_TRUE(desktop.ends_with("\\Desktop")) << desktop;
  EXPECT_TRUE(programs.ends_with("\\Start Menu\\Programs")) << programs;
}

TEST(WinxWinTest, BringToFrontOfAWindowThatDoesNotExist) {
  EXPECT_FALSE(BringToFront(Unique("No such window ")));
}

TEST(WinxWinTest, MessageBoxAnswersWhereTheSystemCanShowIt) {
  TempDir dir;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = internal::ToUtf16(
      internal::WindowsCommandLine(Helper(), {"message", Utf8(dir / "answer.txt")}));
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                             &pi));
  const DWORD waited = WaitForSingleObject(pi.hProcess, 10000);
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (waited != WAIT_OBJECT_0) GTEST_SKIP() << "the message box waits for a user here";
  const std::string answer = WaitForFile(dir / "answer.txt", 2);
  // Yes or No: with nobody to press a button, the box's default; where no
  // box can be shown at all (Wine without a display), No, the text having
  // gone to standard error. Never a failure code that could pass for an
  // answer.
  EXPECT_TRUE(answer == std::to_string(kIDYES) || answer == std::to_string(kIDNO)) << answer;
}

}  // namespace
}  // namespace winx
