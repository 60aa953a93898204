// Linux backend of disk.h: FreeSpace from statvfs (the blocks available to
// unprivileged users) of the nearest existing parent.
//
// Threads: runs to completion on the calling thread and keeps no state.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "common/files.h"
#include "winx/disk.h"
#include "winx/internal.h"

namespace winx {

common::Result<uint64_t> FreeSpace(const std::string& path) {
  std::string p = path;
  struct stat st;
  while (::stat(p.c_str(), &st) != 0) {
    std::string parent = internal::DirPath(p);
    if (parent == p) return common::Fail("no such drive");
    p = std::move(parent);
  }
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) return common::Fail(common::PathError("statvfs", p, errno));
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

}  // namespace winx
