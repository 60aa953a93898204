// Windows pieces that several backends share: the UTF-16 boundary, programs
// of the system folder, and running one PowerShell script hidden with its
// output collected (the shortcut and folder-picker scripts of
// shell_quote.h).
//
// Threads: every function runs to completion on the calling thread and keeps
// no state.
#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "winx/internal.h"
#include "winx/shell_quote.h"

namespace winx::internal {
namespace {

// Reads the error code while the argument is evaluated, so call it straight after the failed call;
// in PowerShell the text is built before the Handle destructors run CloseHandle.
std::string LastErrorText(const char* what) { return Win32ErrorText(what, GetLastError()); }

// Sole owner of one kernel handle. Null and INVALID_HANDLE_VALUE both count as empty, because
// CreatePipe leaves the former on failure while CreateFileW returns the latter.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Lets an API write the handle in place. The old value is overwritten without being closed, so
  // use this only on an empty Handle.
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

}  // namespace

std::wstring ToUtf16(std::string_view utf8) {
  // A length of zero makes the conversion call fail, so empty text returns early.
  if (utf8.empty()) return {};
  // The first call only measures and the second fills. With an explicit length no terminator is
  // counted: the two bytes of "é" give n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string FromUtf16(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// Takes the code as a parameter, so a caller can save it before cleanup calls change the last
// error.
std::string Win32ErrorText(std::string_view what, unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? FromUtf16(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf != nullptr) LocalFree(buf);
  // System messages end in punctuation and a line break: "Access is denied.\r\n" becomes "Access
  // is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                           text.back() == ' ')) {
    text.pop_back();
  }
  return std::string(what) + ": " + text;
}

std::wstring SystemProgram(std::wstring_view name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // On success n excludes the terminator; for a short buffer it is the size needed, so n >=
  // MAX_PATH means dir was not filled.
  std::wstring base = (n > 0 && n < MAX_PATH) ? std::wstring(dir, n) : L"C:\\Windows\\System32";
  return base + L"\\" + std::wstring(name);
}

// Blocks until the script ends, with no timeout. Standard error goes to the null device, so a
// failing script is reported by its exit code alone.
common::Result<std::string> PowerShell(std::string_view script, bool sta) {
  // Windows PowerShell lives in the system folder; the search path would
  // also look in the launcher's own folder, which the release fills.
  const std::wstring program = SystemProgram(L"WindowsPowerShell\\v1.0\\powershell.exe");
  auto line = PowerShellCommandLine(FromUtf16(program), script, sta);
  if (!line) return common::Fail("start powershell: " + line.error().text());
  // A mutable copy, since CreateProcessW may write into its command line buffer.
  std::wstring command = ToUtf16(*line);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) {
    return common::Fail(LastErrorText("start powershell"));
  }
  // CreatePipe made both ends inheritable; the child needs only the write end.
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr));
  if (null_device.get() == INVALID_HANDLE_VALUE) {
    return common::Fail(LastErrorText("start powershell"));
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = null_device.get();
  si.hStdOutput = write_end.get();
  si.hStdError = null_device.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi)) {
    return common::Fail(LastErrorText("start powershell"));
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // Must precede the read loop: ReadFile reports the end only once all write ends are closed, so
  // keeping ours would hang it.
  write_end.reset();  // the child holds the only write end now

  std::string raw;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(read_end.get(), buf, sizeof buf, &got, nullptr) && got > 0) raw.append(buf, got);
  // Waiting comes after draining, because a child blocked on a full pipe would never exit.
  WaitForSingleObject(process.get(), INFINITE);
  // Starts at 1 so that a failed exit code query counts as failure.
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  if (code != 0) return common::Fail("powershell ended with exit code " + std::to_string(code));
  return PowerShellOutput(raw);
}

}  // namespace winx::internal
