// The file-system conditions of testsupport/file_conditions.h on Windows.
// Permission bits are the read-only attribute (0444 or 0644) and, for files
// only their owner may open, a protected access list with one entry (0600,
// or 0400 when also read-only); there is no execute bit, no immutable flag
// and no FIFO in a file's place.
#include "testsupport/file_conditions.h"

#include <windows.h>
#include <aclapi.h>
#include <gtest/gtest.h>

#include <string>

namespace testsupport {
namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01 UTC.
constexpr int64_t kEpochDelta = 116444736000000000LL;

// Whether only the current user (and the system itself) may open the
// file: every entry of its access list names the user or LocalSystem.
// (Wine keeps a file's access list as Unix permission bits and reads it
// back as entries for SYSTEM and the user; Windows keeps the list as set.)
bool OwnerOnly(const std::filesystem::path& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  const bool have_user = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!have_user) return false;
  PSID user_sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  BYTE system_buf[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_buf;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_buf, &system_size)) return false;

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool owner_only = dacl != nullptr && dacl->AceCount > 0;
  bool user_seen = false;
  for (DWORD i = 0; owner_only && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
      owner_only = false;
      break;
    }
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (EqualSid(sid, user_sid)) {
      user_seen = true;
    } else if (!EqualSid(sid, system_buf)) {
      owner_only = false;
    }
  }
  LocalFree(sd);
  return owner_only && user_seen;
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

int64_t FileTimeAsStored(int64_t ns) { return ns - ns % 100; }

int64_t FileTimeStep() { return 100; }

bool FilesHaveExecuteBit() { return false; }

}  // namespace testsupport
