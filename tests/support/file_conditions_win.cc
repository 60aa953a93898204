// The file-system conditions of testsupport/file_conditions.h on Windows.
// Permission bits are the read-only attribute (0444 or 0644) and, for files
// only their owner may open, a protected access list with one entry (0600,
// or 0400 when also read-only); there is no execute bit, no immutable flag
// and no FIFO in a file's place.
#include "testsupport/file_conditions.h"

#include <windows.h>
#include <aclapi.h>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01 UTC.
constexpr int64_t kEpochDelta = 116444736000000000LL;

// Whether the file's access list is protected and holds a single entry.
bool OwnerOnly(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool owner_only = GetSecurityDescriptorControl(sd, &control, &revision) &&
                    (control & SE_DACL_PROTECTED) != 0 && dacl != nullptr && dacl->AceCount == 1;
  LocalFree(sd);
  return owner_only;
}

}  // namespace

bool SetModTime(const std::filesystem::path& file, int64_t ns) {
  HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open " << file.string() << " to set its time: " << GetLastError();
    return false;
  }
  const uint64_t ticks = static_cast<uint64_t>(ns / 100 + kEpochDelta);
  FILETIME ft{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
  const bool ok = SetFileTime(h, nullptr, nullptr, &ft);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) ADD_FAILURE() << "cannot set the time of " << file.string() << ": " << err;
  return ok;
}

unsigned ModeOf(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    ADD_FAILURE() << "cannot read the attributes of " << path.string() << ": " << GetLastError();
    return 0;
  }
  const bool read_only = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (OwnerOnly(path)) return read_only ? 0400u : 0600u;
  return read_only ? 0444u : 0644u;
}

bool SetMode(const std::filesystem::path& path, unsigned mode) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    ADD_FAILURE() << "cannot read the attributes of " << path.string() << ": " << GetLastError();
    return false;
  }
  DWORD next = (mode & 0200) != 0 ? (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})
                                  : (attrs | FILE_ATTRIBUTE_READONLY);
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileAttributesW(path.c_str(), next)) {
    ADD_FAILURE() << "cannot set the attributes of " << path.string() << ": " << GetLastError();
    return false;
  }
  return true;
}

bool SetImmutable(const std::filesystem::path& path, bool on) { return false; }

bool MakeFifo(const std::filesystem::path& path) {
  ADD_FAILURE() << "no FIFO in a file's place on Windows: " << path.string();
  return false;
}

bool RunningAsAdmin() { return false; }

}  // namespace testsupport
