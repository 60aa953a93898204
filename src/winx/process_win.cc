// Windows backend of process.h: RunningFrom (the process snapshot and each
// process's image name) and Start (CreateProcessW in a new process group,
// its handles let go at once).
//
// Threads: every function runs to completion on the calling thread and keeps
// no state.
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "winx/internal.h"
#include "winx/process.h"

namespace winx {
namespace {

// Full Unicode lower case, the same for every user's language.
std::wstring LowerW(const std::wstring& s) {
  if (s.empty()) return s;
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.c_str(),
                              static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return s;
  std::wstring out(static_cast<size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.c_str(), static_cast<int>(s.size()),
                out.data(), n, nullptr, nullptr, 0);
  return out;
}

// The folder cleaned lexically (repeated separators, "." and ".."
// resolved, no trailing separator) with backslashes, in lower case, with
// one backslash appended.
std::wstring FolderPrefix(const std::string& folder) {
  std::string slashed = folder;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string cleaned;
  if (slashed.starts_with("//")) {
    // \\server\share\...: the two leading separators belong to the name.
    cleaned = "/" + internal::CleanPath(slashed.substr(1));
  } else {
    cleaned = internal::CleanPath(slashed);
  }
  for (char& c : cleaned) {
    if (c == '/') c = '\\';
  }
  std::wstring prefix = LowerW(internal::ToUtf16(cleaned));
  if (prefix.empty() || prefix.back() != L'\\') prefix += L'\\';
  return prefix;
}

}  // namespace

std::vector<std::string> RunningFrom(const std::string& folder) {
  std::vector<std::string> found;
  if (folder.empty()) return found;  // no folder: nothing runs from it
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  const std::wstring prefix = FolderPrefix(folder);
  const DWORD self = GetCurrentProcessId();
  std::wstring image(32768, L'\0');
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == 0 || entry.th32ProcessID == self) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    DWORD size = static_cast<DWORD>(image.size());
    if (QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
      const std::wstring path(image.data(), size);
      if (LowerW(path).starts_with(prefix)) {
        const size_t cut = path.find_last_of(L"\\/");
        found.push_back(internal::FromUtf16(cut == std::wstring::npos ? path : path.substr(cut + 1)));
      }
    }
    CloseHandle(process);
  }
  CloseHandle(snap);
  return found;
}

common::Status Start(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workdir) {
  const std::wstring app = internal::ToUtf16(program);
  std::wstring command = internal::ToUtf16(internal::WindowsCommandLine(program, args));
  const std::wstring dir = internal::ToUtf16(workdir);

  // The null device for the three standard streams, inheritable so that the
  // child receives it; nothing else is handed down.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr);
  if (null_device == INVALID_HANDLE_VALUE) {
    return common::Fail(internal::Win32ErrorText("start " + program, GetLastError()));
  }
  // Only the null device is inherited, whatever other inheritable handles
  // the process holds.
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  const bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                         UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                   &null_device, sizeof null_device, nullptr,
                                                   nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_device;
  si.StartupInfo.hStdOutput = null_device;
  si.StartupInfo.hStdError = null_device;
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (have_list) {
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  } else {
    si.StartupInfo.cb = sizeof si.StartupInfo;
  }
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, TRUE, flags,
                                 nullptr, dir.empty() ? nullptr : dir.c_str(),
                                 &si.StartupInfo, &pi);
  const DWORD err = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attrs);
  CloseHandle(null_device);
  if (!ok) return common::Fail(internal::Win32ErrorText("start " + program, err));
  // Never waited for: both handles go at once.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return common::Ok();
}

}  // namespace winx
