// Windows backend of disk.h: FreeSpace from GetDiskFreeSpaceExW (the bytes
// available to the current user, quotas honoured) of the nearest existing
// parent.
//
// Threads: runs to completion on the calling thread and keeps no state.
#include <windows.h>

#include <string>

#include "winx/disk.h"
#include "winx/internal.h"

namespace winx {
namespace {

// The path without its last element: "D:\New\Sub" -> "D:\New" -> "D:\";
// a root ("D:\", "\\server\share\") is its own parent.
std::wstring Parent(const std::wstring& p) {
  std::wstring s = p;
  while (s.size() > 1 && (s.back() == L'\\' || s.back() == L'/')) {
    if (s.size() == 3 && s[1] == L':') return s;  // "D:\"
    s.pop_back();
  }
  const size_t cut = s.find_last_of(L"\\/");
  if (cut == std::wstring::npos) {
    // "D:" or a bare name: a drive letter is its own root.
    if (s.size() == 2 && s[1] == L':') return s + L"\\";
    return s;
  }
  // "\\server\share" is a root: no parent above the share.
  if (s.starts_with(L"\\\\")) {
    const size_t server_end = s.find_first_of(L"\\/", 2);
    if (server_end == std::wstring::npos || cut <= server_end) return s;
  }
  if (cut == 2 && s[1] == L':') return s.substr(0, 3);  // "D:\x" -> "D:\"
  if (cut == 0) return s.substr(0, 1);
  return s.substr(0, cut);
}

}  // namespace

common::Result<uint64_t> FreeSpace(const std::string& path) {
  std::wstring p = internal::ToUtf16(path);
  while (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::wstring parent = Parent(p);
    if (parent == p) return common::Fail("no such drive");
    p = std::move(parent);
  }
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(p.c_str(), &available, nullptr, nullptr)) {
    return common::Fail(
        internal::Win32ErrorText("free space of " + internal::FromUtf16(p), GetLastError()));
  }
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace winx
