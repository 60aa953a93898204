// quillfen-tool.exe update on Windows (under Wine): a release with plain
// and gzip objects, an empty file, a nested folder and a name beyond ASCII,
// signed with a key made here and served by nginx on the Linux test host,
// fetched through WinHTTP into a new game folder; then a repair after one
// file was damaged and one deleted.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/strings.h"
#include "crypto/crypto.h"
#include "manifest/manifest.h"
#include "testsupport/host.h"
#include "testsupport/nginx.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileForTest;
using testsupport::TempDir;
using testsupport::WriteFileForTest;

std::wstring Wide(std::string_view s) {
  std::wstring out(s.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(),
                                    static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

struct Ran {
  DWORD exit_code = 1;
  std::string out;
};

// Runs the tool with `args`, its standard output collected (standard error
// goes to the test's own, or with `both` into the output too), and waits up
// to two minutes.
Ran RunTool(const std::vector<std::wstring>& args, const char* program = TOOL_EXE,
            bool both = false) {
  const std::wstring exe = testsupport::WindowsPath(program).native();
  std::wstring cmd = Quote(exe);
  for (const auto& a : args) cmd += L" " + Quote(a);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write_end;
  si.hStdError = both ? write_end : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  Ran ran;
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    ADD_FAILURE() << "cannot start the tool: " << GetLastError();
    CloseHandle(read_end);
    CloseHandle(write_end);
    return ran;
  }
  CloseHandle(write_end);
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buf, sizeof buf, &got, nullptr) && got > 0) ran.out.append(buf, got);
  CloseHandle(read_end);
  if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 99);
    ADD_FAILURE() << "the tool did not finish in two minutes";
  }
  GetExitCodeProcess(pi.hProcess, &ran.exit_code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return ran;
}

TEST(WineUpdateTest, UpdatesAGameFolderAndRepairsIt) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"BrellinClient.exe", testsupport::Noise(300 * 1024, 1)},
      {"System/StrTable.txt", std::string(200000, 'a') + "\r\nend\r\n"},
      {"data/big.pak", testsupport::Noise(6 * 1024 * 1024, 2)},
      {"empty.dat", ""},
      {"Musik/Lied \xc3\xa4 \xe2\x98\x83.ogg", testsupport::Noise(4096, 3)},
  };
  auto keys = crypto::Ed25519Generate();
  ASSERT_TRUE(keys) << keys.error().text();

  TempDir release;
  manifest::Manifest m;
  m.Format = 1;
  m.Version = "1.0.8-test";
  m.Game = "Tarnwick";
  for (const auto& [path, content] : files) {
    manifest::File f;
    f.Path = path;
    f.Size = static_cast<int64_t>(content.size());
    f.SHA256 = crypto::Sha256Hex(content);
    // The text compresses: it is published as a gzip object.
    f.Gzip = path.ends_with(".txt");
    const std::string object = f.Gzip ? testsupport::Gzip(content) : content;
    if (f.Gzip) f.Packed = static_cast<int64_t>(object.size());
    ASSERT_TRUE(WriteFileForTest(release / manifest::ObjectName(f.SHA256, f.Gzip), object));
    m.Files.push_back(f);
  }
  const testsupport::SignedList list = testsupport::SignList(m, keys->seed);
  ASSERT_TRUE(WriteFileForTest(release / "manifest.json.gz", list.gz));
  ASSERT_TRUE(WriteFileForTest(release / "manifest.sig", list.sig));
  testsupport::NginxServer nginx(release.path());

  TempDir home;
  const fs::path game = home / "Tarnwick Game";
  const std::wstring key = Wide(common::HexEncode(keys->public_key));
  const std::wstring url = Wide(nginx.URL("/"));
  Ran ran = RunTool({L"update", game.native(), L"--files", url, L"--key", key});
  ASSERT_EQ(ran.exit_code, 0u) << ran.out;
  // The last line, as a Windows console program writes it.
  EXPECT_TRUE(ran.out.ends_with("Ready to play\r\n")) << ran.out;
  auto check = [&] {
    for (const auto& [path, content] : files) {
      SCOPED_TRACE(path);
      const fs::path p = game / fs::path(Wide(path));
      ASSERT_TRUE(fs::exists(p));
      EXPECT_EQ(crypto::Sha256Hex(ReadFileForTest(p)), crypto::Sha256Hex(content));
    }
  };
  check();
  EXPECT_TRUE(fs::exists(game / ".quillfen" / "state.json"));

  // A damaged file of the same size and a deleted one come back with
  // --repair.
  std::string damaged = files[2].second;
  damaged[12345] ^= 0x55;
  ASSERT_TRUE(WriteFileForTest(game / "data" / "big.pak", damaged));
  fs::remove(game / fs::path(Wide(files[4].first)));
  ran = RunTool({L"update", game.native(), L"--files", url, L"--key", key, L"--repair"});
  ASSERT_EQ(ran.exit_code, 0u) << ran.out;
  check();

  // A list signed with another key is refused like an unreachable server
  // (exit code 3), and the folder stays.
  auto other = crypto::Ed25519Generate();
  ASSERT_TRUE(other);
  ran = RunTool({L"update", game.native(), L"--files", url, L"--key",
                 Wide(common::HexEncode(other->public_key))});
  EXPECT_EQ(ran.exit_code, 3u) << ran.out;
  EXPECT_TRUE(ran.out.ends_with("Cannot reach the update server\r\n")) << ran.out;
  check();
}

#if defined(LAUNCHER_EXE)
// Without a WebView2 runtime (none is installed under Wine) the launcher asks
// whether to open the runtime's download page and ends with exit code 1.
// Under Wine without a display no box can be shown: the question then goes
// to standard error, so the exit is never silent.
TEST(WineLauncherTest, MissingWebViewRuntimeAsksAndExitsWithOne) {
  TempDir data;
  // The launcher's profile folder goes to a folder of the test's own.
  SetEnvironmentVariableW(L"LOCALAPPDATA", data.path().native().c_str());
  Ran ran = RunTool({}, LAUNCHER_EXE, true);
  EXPECT_EQ(ran.exit_code, 1u) << ran.out;
  EXPECT_NE(ran.out.find("The launcher needs Microsoft Edge WebView2, which is part of Windows 10 "
                         "and 11 but is missing here.\n\nOpen the download page now?"),
            std::string::npos)
      << ran.out;
}
#endif

}  // namespace
