// The file-system conditions of testsupport/file_conditions.h (POSIX).
#include "testsupport/file_conditions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

bool SetModTime(const std::filesystem::path& file, int64_t ns) {
  // The first entry is the access time, which UTIME_OMIT leaves alone. The second splits ns into
  // seconds and the rest, so 1500000000 becomes 1 s and 500000000 ns.
  struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
    ADD_FAILURE() << "cannot set the time of " << file << ": " << std::strerror(errno);
    return false;
  }
  return true;
}

// Returns 0 when stat fails, after recording a test failure. stat follows symbolic links, so the
// mode is the target's.
unsigned ModeOf(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot stat " << path << ": " << std::strerror(errno);
    return 0;
  }
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // gives 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool SetMode(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    ADD_FAILURE() << "cannot chmod " << path << ": " << std::strerror(errno);
    return false;
  }
  return true;
}

// Reports failure only through its result and records no test failure, unlike SetMode or MakeFifo.
bool SetImmutable(const std::filesystem::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes one bit of the flags just read, because FS_IOC_SETFLAGS writes the whole set.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

bool MakeFifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) {
    ADD_FAILURE() << "cannot make a FIFO at " << path << ": " << std::strerror(errno);
    return false;
  }
  return true;
}

bool RunningAsAdmin() { return ::geteuid() == 0; }

int64_t FileTimeAsStored(int64_t ns) { return ns; }

int64_t FileTimeStep() { return 1; }

bool FilesHaveExecuteBit() { return true; }

}  // namespace testsupport
