// Windows form of the read-only attribute: FILE_ATTRIBUTE_READONLY.
#include <windows.h>

#include <system_error>

#include "gameopt/readonly.h"

namespace gameopt::internal {

namespace {

// The caller reads GetLastError while making the call, before the string work here could change
// it. The UTF-8 name consists of char8_t, so it is copied byte by byte into an ordinary string.
common::Error AttributeError(const char* op, const std::filesystem::path& path, DWORD err) {
  const std::u8string name = path.u8string();
  return common::Error(std::string(op) + " " + std::string(name.begin(), name.end()) + ": " +
                       std::system_category().message(static_cast<int>(err)));
}

}  // namespace

common::Result<bool> IsReadOnly(const std::filesystem::path& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return common::Fail(AttributeError("GetFileAttributes", path, ::GetLastError()));
  }
  return (attrs & FILE_ATTRIBUTE_READONLY) != 0;
}

common::Status SetReadOnly(const std::filesystem::path& path, bool read_only) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return common::Fail(AttributeError("SetFileAttributes", path, ::GetLastError()));
  }
  attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);  // valid only on its own
  // SetFileAttributesW replaces the whole set, so the new value starts from the current
  // attributes; hidden or archive would be lost otherwise.
  DWORD want = read_only ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~FILE_ATTRIBUTE_READONLY);
  // Clearing the bit on a file that had no other attribute leaves 0, and Windows expresses "no
  // attributes" as FILE_ATTRIBUTE_NORMAL.
  if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileAttributesW(path.c_str(), want)) {
    return common::Fail(AttributeError("SetFileAttributes", path, ::GetLastError()));
  }
  return common::Ok();
}

}  // namespace gameopt::internal
