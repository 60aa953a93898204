// POSIX implementation of the shared file helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/files.h"

namespace common {

std::string ErrnoText(int err) { return std::strerror(err); }

Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text(op);
  text += ' ';
  text += path.string();
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

Error RenameError(const std::filesystem::path& from, const std::filesystem::path& to, int err) {
  return Error("rename " + from.string() + " " + to.string() + ": " + ErrnoText(err));
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", path, errno));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("write", path, err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

Result<FileInfo> Stat(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  FileInfo info;
  info.size = st.st_size;
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  info.regular = S_ISREG(st.st_mode);
  return info;
}

std::string RandomDecimal() {
  // Unpredictability is not needed, only names that do not collide; the
  // creating open uses O_EXCL and a collision simply draws again.
  thread_local std::mt19937_64 gen{std::random_device{}() ^
                                   (static_cast<uint64_t>(::getpid()) << 32)};
  return std::to_string(gen() % 10000000000ULL);
}

Result<TempFile> CreateTemp(const std::filesystem::path& dir, std::string_view prefix,
                            std::string_view suffix) {
  for (int tries = 0; tries < 10000; ++tries) {
    std::string name(prefix);
    name += RandomDecimal();
    name += suffix;
    std::filesystem::path p = dir / name;
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Files the launcher writes get ordinary permissions, not the
      // private 0600 that O_EXCL creation with an umask-free mode gives.
      ::fchmod(fd, 0644);
      return TempFile{p, fd};
    }
    if (errno != EEXIST) return Fail(PathError("open", p, errno));
  }
  return Fail(Error("cannot create a temporary file in " + dir.string()));
}

}  // namespace common
