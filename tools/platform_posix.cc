// POSIX backend of tools/platform.h.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "tools/platform.h"

namespace tool {
namespace {

// The descriptor of the release folder while it is locked (flock), closed,
// and so unlocked, when the object ends.
class FlockLock : public FolderLock {
 public:
  // Takes ownership of a descriptor that LockFolder has already locked; nothing else may close it.
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { ::close(fd_); }
  // A copy would close the same descriptor twice, and the first close would drop the lock early.
  FlockLock(const FlockLock&) = delete;
  FlockLock& operator=(const FlockLock&) = delete;

 private:
  int fd_;
};

}  // namespace

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

size_t TerminalWidth() {
  winsize ws{};
  // A terminal may answer with a width of 0, which is treated like a failed call: unknown.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

void PrepareTerminal() {}

common::Result<std::unique_ptr<FolderLock>> LockFolder(const std::filesystem::path& dir) {
  // The lock lives on the folder itself, so nothing extra appears in what
  // the file server serves.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::PathError("open", dir, errno));
  // LOCK_NB returns at once instead of waiting for the other publish. The null pointer returned
  // below is a successful result, distinct from the error above, so callers must test for both.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unique_ptr<FolderLock>();
  }
  return std::unique_ptr<FolderLock>(std::make_unique<FlockLock>(fd));
}

common::Result<KeyFileInfo> StatKeyFile(const std::filesystem::path& path) {
  // stat follows symbolic links, so the answer describes the key file itself and not a link to it.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return common::Fail(std::strerror(errno));
  KeyFileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.size = st.st_size;
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  // Set by any group or other permission bit: mode 0640 & 077 leaves 040, so true, while 0600
  // leaves 0.
  info.others_may_read = (info.mode & 077) != 0;
  return info;
}

// A plain memset of memory that is not read again may be optimized away; explicit_bzero is not.
void WipeMemory(void* p, size_t n) { explicit_bzero(p, n); }

std::string FolderNotWritable(const std::filesystem::path& dir) {
  if (::access(dir.c_str(), W_OK) == 0) return "";
  return std::strerror(errno);
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  // gmtime_r fills the caller's struct; gmtime's shared static buffer would break the any-thread
  // rule.
  gmtime_r(&t, &tm);
  return tm;
}

void ListenerOptions(std::uintptr_t sock) {
  int one = 1;
  ::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

namespace {

std::string BindProblem(int err) {
  switch (err) {
    case EADDRINUSE:
      return "the port is in use by another program (" + std::string(std::strerror(err)) + ")";
    case EADDRNOTAVAIL:
      return "the address is not one of this machine's (" + std::string(std::strerror(err)) + ")";
    case EACCES:
      return "not allowed to use this port (" + std::string(std::strerror(err)) +
             "; ports below 1024 need privileges)";
    default:
      return std::strerror(err);
  }
}

}  // namespace

std::string ListenProblem(const std::string& host, int port) {
  addrinfo hints{};
  // Lets the host resolve to IPv4 and IPv6 addresses alike; the loop below tries them in turn.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // getaddrinfo returns its own error codes, so the text comes from gai_strerror and not strerror.
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return "the address cannot be resolved (" + std::string(::gai_strerror(rc)) + ")";
  }
  // Each failed address replaces this text, so the last failure is the one reported.
  std::string problem = "the address cannot be resolved";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      problem = std::strerror(errno);
      continue;
    }
    // Must come before bind, where address reuse takes effect.
    ListenerOptions(static_cast<std::uintptr_t>(sock));
    const bool ok = ::bind(sock, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(sock, 5) == 0;
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(sock);
    // One usable address is enough, even if earlier ones failed.
    if (ok) {
      ::freeaddrinfo(list);
      return "";
    }
    problem = BindProblem(err);
  }
  ::freeaddrinfo(list);
  return problem;
}

}  // namespace tool
