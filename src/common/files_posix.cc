// POSIX backend of common/files.h. A File's handle is its descriptor; every
// descriptor is opened close-on-exec, so a started process inherits none.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "common/files.h"

namespace common {
namespace {

constexpr mode_t ModeOf(Access access) { return access == Access::kOwnerOnly ? 0600 : 0644; }

// Largest single read or write: some systems refuse counts above 2^31 - 1.
constexpr size_t kMaxIo = size_t{1} << 30;

// Writes all of `data` to `fd`, retrying interrupted and short writes;
// returns 0 or the errno value of the failure.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min(data.size(), kMaxIo));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

// ---- Error texts ----------------------------------------------------------------

std::string ErrnoText(int err) { return std::strerror(err); }

Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text(op);
  text += ' ';
  text += path.string();
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

Error PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec) {
  std::string text(op);
  text += ' ';
  text += path.string();
  text += ": ";
  text += ec.message();
  return Error(std::move(text));
}

Error RenameError(const std::filesystem::path& from, const std::filesystem::path& to, int err) {
  return Error("rename " + from.string() + " " + to.string() + ": " + ErrnoText(err));
}

// ---- Whole files ------------------------------------------------------------

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // A regular file is read straight into a buffer of its size plus one
  // byte, so that the read that finds its end needs no second buffer and
  // nothing is copied; a file that grows meanwhile, or one whose size the
  // system does not know (a pipe, /proc), grows the buffer as it goes.
  std::string out;
  struct stat st;
  size_t want = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    want = static_cast<size_t>(st.st_size) + 1;
  }
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      const size_t grow = have == 0 ? want : std::max<size_t>(have, 65536);
      // The new bytes are overwritten by the read; only what it fills is kept.
      out.resize_and_overwrite(have + grow, [](char*, size_t n) { return n; });
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

Status WriteFile(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", path, errno));
  if (int err = WriteAll(fd, data); err != 0) {
    ::close(fd);
    return Fail(PathError("write", path, err));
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

// ---- StatWalker -----------------------------------------------------------------
//
// The root and the current folder are O_PATH descriptors: they need no read
// permission (only the search permission that a stat of the whole path
// needs too) and follow symbolic links as that stat does.

namespace {

constexpr std::intptr_t kUnopened = -1;
constexpr std::intptr_t kUnusable = -2;

bool Describe(const struct stat& st, FileInfo& out) {
  out.size = st.st_size;
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  out.regular = S_ISREG(st.st_mode);
  return true;
}

void CloseHandle(std::intptr_t& h) {
  if (h >= 0) ::close(static_cast<int>(h));
  h = kUnopened;
}

}  // namespace

StatWalker::StatWalker(std::filesystem::path root) : root_(std::move(root)) {}

StatWalker::~StatWalker() {
  CloseHandle(dir_handle_);
  CloseHandle(root_handle_);
}

bool StatWalker::Look(std::string_view rel, FileInfo& out) {
  const size_t slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  struct stat st;
  if (name.empty() || rel.front() == '/') {
    // Not a path of the kind this walker takes: the plain look.
    std::string joined = root_.native();
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined.append(rel);
    return ::stat(joined.c_str(), &st) == 0 && Describe(st, out);
  }
  if (root_handle_ == kUnopened) {
    const int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    root_handle_ = fd >= 0 ? fd : kUnusable;
  }
  if (root_handle_ == kUnusable) return false;
  int at = static_cast<int>(root_handle_);
  if (!folder.empty()) {
    if (dir_handle_ == kUnopened || folder != dir_) {
      CloseHandle(dir_handle_);
      dir_.assign(folder);
      const int fd = ::openat(at, dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      dir_handle_ = fd >= 0 ? fd : kUnusable;
    }
    if (dir_handle_ == kUnusable) return false;
    at = static_cast<int>(dir_handle_);
  }
  name_.assign(name);
  return ::fstatat(at, name_.c_str(), &st, 0) == 0 && Describe(st, out);
}

// ---- File -------------------------------------------------------------------------

File::File(std::filesystem::path path, std::intptr_t handle)
    : path_(std::move(path)), handle_(handle) {}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

File::File(File&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      info_(other.info_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    info_ = other.info_;
  }
  return *this;
}

bool File::is_open() const { return handle_ >= 0; }

Result<File> File::OpenRead(const std::filesystem::path& path, ReadOptions options) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (options.no_follow) flags |= O_NOFOLLOW;
  // Without blocking, so that a FIFO put in a file's place cannot hang the
  // open; on a regular file the flag has no effect.
  if (options.regular_only) flags |= O_NONBLOCK;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Fail(PathError("open", path, errno));
  File f(path, fd);
  if (options.regular_only || options.sequential) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      if (options.regular_only) return Fail(Error("read " + path.string() + ": not a regular file"));
    } else {
      if (options.regular_only && !S_ISREG(st.st_mode)) {
        return Fail(Error("read " + path.string() + ": not a regular file"));
      }
      f.info_.size = st.st_size;
      f.info_.mtime_ns =
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
      f.info_.regular = S_ISREG(st.st_mode);
#ifdef POSIX_FADV_SEQUENTIAL
      if (options.sequential && st.st_size >= kLargeFileBytes) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      }
#endif
    }
  }
  return f;
}

Result<File> File::CreateNew(const std::filesystem::path& path, Access access) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ModeOf(access));
  if (fd < 0) {
    const int err = errno;
    Error e = PathError("create", path, err);
    if (err == EEXIST) return Fail(Error::As(kFileExists, std::move(e)));
    return Fail(std::move(e));
  }
  File f(path, fd);
  // The exact mode, whatever the umask made of the requested one.
  if (::fchmod(fd, ModeOf(access)) != 0) {
    const int err = errno;
    f.Close();
    ::unlink(path.c_str());
    return Fail(PathError("chmod", path, err));
  }
  return f;
}

Result<File> File::OpenAppend(const std::filesystem::path& path, Access access) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                  ModeOf(access));
  if (fd < 0) return Fail(PathError("open", path, errno));
  return File(path, fd);
}

Result<size_t> File::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buf, std::min(n, kMaxIo));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

Result<size_t> File::ReadAt(int64_t offset, void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::pread(static_cast<int>(handle_), buf, std::min(n, kMaxIo), offset);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

Status File::Write(std::string_view data) {
  if (int err = WriteAll(static_cast<int>(handle_), data); err != 0) {
    return Fail(PathError("write", path_, err));
  }
  return Ok();
}

Status File::Rewind() {
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
    return Fail(PathError("seek", path_, errno));
  }
  return Ok();
}

Status File::Truncate() {
  if (::ftruncate(static_cast<int>(handle_), 0) != 0) {
    return Fail(PathError("truncate", path_, errno));
  }
  return Ok();
}

Status File::MakeExecutable() {
  if (::fchmod(static_cast<int>(handle_), 0755) != 0) {
    return Fail(PathError("chmod", path_, errno));
  }
  return Ok();
}

Status File::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return Fail(PathError("sync", path_, errno));
  return Ok();
}

Status File::Close() {
  if (handle_ < 0) return Ok();
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return Fail(PathError("close", path_, errno));
  return Ok();
}

// ---- TempFile -----------------------------------------------------------------

std::string RandomDecimal() {
  // Unpredictability is not needed, only names that do not collide; the
  // creating open uses O_EXCL and a collision simply draws again.
  thread_local std::mt19937_64 gen{std::random_device{}() ^
                                   (static_cast<uint64_t>(::getpid()) << 32)};
  return std::to_string(gen() % 10000000000ULL);
}

TempFile::TempFile(std::filesystem::path path, File file)
    : path_(std::move(path)), file_(std::move(file)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      file_(std::move(other.file_)),
      unnamed_(std::exchange(other.unnamed_, false)),
      dir_(std::move(other.dir_)),
      prefix_(std::move(other.prefix_)),
      suffix_(std::move(other.suffix_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
    unnamed_ = std::exchange(other.unnamed_, false);
    dir_ = std::move(other.dir_);
    prefix_ = std::move(other.prefix_);
    suffix_ = std::move(other.suffix_);
  }
  return *this;
}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() {
  // Closing an unnamed file is all it takes: the system frees it.
  (void)file_.Close();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  unnamed_ = false;
}

Result<TempFile> TempFile::Create(const std::filesystem::path& dir, std::string_view prefix,
                                  std::string_view suffix, Access access) {
  for (int tries = 0; tries < 10000; ++tries) {
    std::string name(prefix);
    name += RandomDecimal();
    name += suffix;
    std::filesystem::path p = dir / name;
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The exact mode: files the launcher writes get ordinary permissions
      // (or private ones when asked), not what the umask makes of them.
      ::fchmod(fd, ModeOf(access));
      return TempFile(p, File(p, fd));
    }
    if (errno != EEXIST) return Fail(PathError("open", p, errno));
  }
  return Fail(Error("cannot create a temporary file in " + dir.string()));
}

namespace {

// The name under which an open descriptor can be linked by an ordinary
// user (linkat with AT_EMPTY_PATH needs a privilege).
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool CanLinkDescriptors() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

}  // namespace

Result<TempFile> TempFile::CreateUnnamed(const std::filesystem::path& dir, std::string_view prefix,
                                         std::string_view suffix, Access access) {
#ifdef O_TMPFILE
  if (CanLinkDescriptors()) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, ModeOf(access));
      // Error texts name the folder and the form of the name it will get.
      std::filesystem::path shown = dir / (std::string(prefix) + std::string(suffix));
      TempFile t({}, File(shown, fd));
      t.unnamed_ = true;
      t.dir_ = dir;
      t.prefix_ = prefix;
      t.suffix_ = suffix;
      return t;
    }
    // File systems without unnamed files refuse with one of these; any
    // other failure (a missing folder, no right to write) is Create's too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return Fail(PathError("open", dir, errno));
    }
  }
#endif
  return Create(dir, prefix, suffix, access);
}

Status TempFile::Close(Sync sync) {
  if (sync == Sync::kToDisk && file_.is_open()) {
    if (auto st = file_.Sync(); !st) return st;
  }
  if (unnamed_) return Ok();  // closing would free it
  return file_.Close();
}

Status TempFile::Commit(const std::filesystem::path& dest) {
  if (unnamed_) {
    if (!file_.is_open()) return Fail(PathError("link", dest, EBADF));
    const std::string from = DescriptorPath(static_cast<int>(file_.handle_));
    // A test's rename seam (ReplaceFileRenameForTest) sees every commit:
    // then the file always takes the named way below.
    if (ReplaceFileRenameForTest() == nullptr &&
        ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      unnamed_ = false;
      return file_.Close();  // in place already: a failed close changes nothing there
    }
    // Something is at `dest` (or linking failed): the file gets a
    // temporary name of its own and is renamed over `dest` as a named one
    // would be, with ReplaceFile's rules and errors.
    for (int tries = 0;; ++tries) {
      if (tries == 10000) return Fail(Error("cannot create a temporary file in " + dir_.string()));
      std::filesystem::path p = dir_ / (prefix_ + RandomDecimal() + suffix_);
      if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        path_ = std::move(p);
        unnamed_ = false;
        break;
      }
      if (errno != EEXIST) return Fail(PathError("open", p, errno));
    }
  }
  if (auto st = file_.Close(); !st) return st;
  if (auto st = ReplaceFile(path_, dest); !st) return st;
  path_.clear();
  return Ok();
}

// ---- Renames and removal --------------------------------------------------

Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(RenameError(from, to, errno));
  return Ok();
}

RenameCall& ReplaceFileRenameForTest() {
  static RenameCall call = nullptr;
  return call;
}

namespace {

int SystemRename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // POSIX renames onto a read-only file without complaint; the retry is for
  // systems (and tests) that refuse.
  RenameCall rename = ReplaceFileRenameForTest() ? ReplaceFileRenameForTest() : SystemRename;
  const int err = rename(from, to);
  if (err == 0) return Ok();
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    ::chmod(to.c_str(), 0644);
    const int again = rename(from, to);
    if (again == 0) return Ok();
    return Fail(RenameError(from, to, again));
  }
  return Fail(RenameError(from, to, err));
}

Status RemoveFile(const std::filesystem::path& path) {
  // unlink, not remove: a folder is never deleted, even an empty one.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return Ok();
  return Fail(PathError("remove", path, errno));
}

// ---- The running program ------------------------------------------------------

unsigned UsableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(ec.message());
  std::filesystem::path resolved = std::filesystem::canonical(p, ec);
  if (ec) return Fail(ec.message());
  return resolved;
}

// ---- FileLock ---------------------------------------------------------------
// flock: held by the open file description, so a second open in the same
// process is another holder, and the lock ends with the process.

Result<FileLock> FileLock::TryLock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(PathError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    Error e = PathError("lock", path, err);
    if (err == EWOULDBLOCK) return Fail(Error(e.text(), kLockHeld));
    return Fail(e);
  }
  return FileLock(static_cast<std::intptr_t>(fd));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace common
