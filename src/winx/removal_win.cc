// Windows backend of removal.h: cmd.exe of the system folder runs
// "ping -n 3 127.0.0.1 >nul & rmdir /s /q "%QUILLFEN_REMOVE_FOLDER%"" in the
// user's temporary folder, with the folder in that variable of its own
// environment (shell_quote.h: cmd expands it once, so the folder's own %
// and ! signs stay literal). Its console window shows while it runs.
//
// Threads: runs to completion on the calling thread.
#include <windows.h>

#include <string>
#include <vector>

#include "common/strings.h"
#include "winx/internal.h"
#include "winx/removal.h"
#include "winx/shell_quote.h"

namespace winx {
namespace {

// The launcher's environment with `name`=`value` in place of any entry of
// that name, as a block for CreateProcessW.
std::wstring EnvironmentWith(const std::string& name, const std::string& value) {
  std::wstring block;
  const std::wstring prefix = internal::ToUtf16(common::AsciiLower(name) + "=");
  if (wchar_t* env = GetEnvironmentStringsW(); env != nullptr) {
    for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring entry(p);
      std::wstring lower = entry.substr(0, prefix.size());
      for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
      if (lower == prefix) continue;
      block += entry;
      block += L'\0';
    }
    FreeEnvironmentStringsW(env);
  }
  block += internal::ToUtf16(name + "=" + value);
  block += L'\0';
  block += L'\0';
  return block;
}

std::wstring TempFolder() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return L"C:\\Windows\\Temp";
  return std::wstring(buf, n);
}

}  // namespace

common::Status StartRemoval(const std::string& folder) {
  const std::wstring cmd = internal::SystemProgram(L"cmd.exe");
  auto removal = WindowsRemovalCommand(internal::FromUtf16(cmd), folder);
  if (!removal) return common::Fail(removal.error());
  std::wstring command_line = internal::ToUtf16(removal->command_line);
  std::wstring env = EnvironmentWith(removal->variable, removal->folder);
  const std::wstring temp = TempFolder();

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (null_device != INVALID_HANDLE_VALUE) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = null_device;
  }
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(
      cmd.c_str(), command_line.data(), nullptr, nullptr, null_device != INVALID_HANDLE_VALUE,
      CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, env.data(), temp.c_str(), &si, &pi);
  const DWORD err = GetLastError();
  if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
  if (!started) return common::Fail("start cmd.exe: error " + std::to_string(err));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return common::Ok();
}

}  // namespace winx
