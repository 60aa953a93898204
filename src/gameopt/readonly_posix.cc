// POSIX form of the read-only attribute: the owner's write bit.
#include <sys/stat.h>

#include <cerrno>

#include "common/files.h"
#include "gameopt/readonly.h"

namespace gameopt::internal {

common::Result<bool> IsReadOnly(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return common::Fail(common::PathError("stat", path, errno));
  return (st.st_mode & S_IWUSR) == 0;
}

common::Status SetReadOnly(const std::filesystem::path& path, bool read_only) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return common::Fail(common::PathError("chmod", path, errno));
  // The mask drops the file type that st_mode also holds and keeps the set-id, sticky and
  // permission bits, so all but the owner's write bit go back as they were found: 0644 becomes
  // 0444 when set, and 0444 becomes 0644 when cleared.
  mode_t mode = st.st_mode & 07777;
  mode = read_only ? (mode & ~static_cast<mode_t>(S_IWUSR)) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) return common::Fail(common::PathError("chmod", path, errno));
  return common::Ok();
}

}  // namespace gameopt::internal
