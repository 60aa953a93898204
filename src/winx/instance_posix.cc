// Linux backend of the single-instance lock and of bringing a running
// launcher forward.
//
// The lock is an flock on a file in the per-user runtime folder; the kernel
// frees it when the descriptor closes, so it lasts exactly as long as the
// handle or the process, however the process ends. The descriptor is
// close-on-exec, so programs the launcher starts do not hold it.
//
// Bringing forward: the window owner listens on a Unix socket beside the
// lock, named from the user and the window title. A peer connects, sends
// "present TITLE\n", and the owner calls its `present` function and answers
// "ok\n". Both ends check that the other is the same user.
//
// Threads: SingleInstance and BringToFront run on the caller's thread;
// ServeBringToFront starts one detached thread that accepts connections for
// the rest of the process's life and calls `present` on it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/limits.h"
#include "winx/internal.h"
#include "winx/instance.h"

namespace winx {
namespace {

class FileLock : public Lock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// The mutex name as a file name: letters, digits, '-', '_' and '.' stay,
// every other byte becomes %XX, so that distinct names stay distinct
// ("Local\QuillfenLauncher-QuillfenTWK" -> "Local%5CQuillfenLauncher-QuillfenTWK").
std::string LockFileName(const std::string& name) {
  std::string out = "quillfen-lock-";
  std::string encoded;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  if (encoded.size() > 200) {  // keep within NAME_MAX
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(internal::Hash64(name)));
    encoded = encoded.substr(0, 100) + "-" + hex;
  }
  return out + encoded;
}

void SetTimeouts(int fd, int seconds) {
  struct timeval tv {};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool PeerIsSameUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// The socket address for `title`: a file in the runtime folder, or, when
// that path does not fit a socket address, an abstract name (whose peer
// check then carries the whole protection).
bool FrontAddress(const std::string& title, sockaddr_un* addr, socklen_t* len, std::string* file) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  const std::string uid = std::to_string(::getuid());
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(internal::Hash64(uid + "\n" + title)));
  auto dir = internal::RuntimeDir();
  if (dir) {
    std::string path = *dir + "/quillfen-front-" + hash + ".sock";
    if (path.size() < sizeof addr->sun_path) {
      std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
      *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
      *file = path;
      return true;
    }
  }
  std::string name = "quillfen-front-" + uid + "-" + hash;
  std::memcpy(addr->sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  file->clear();
  return true;
}

std::string Request(const std::string& title) { return "present " + title + "\n"; }

// Reads until a line feed, end of file, `max` bytes or the time-out.
std::string ReadLine(int fd, size_t max) {
  std::string line;
  char buf[512];
  while (line.size() < max && line.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int ConnectFront(const sockaddr_un& addr, socklen_t len) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void ServeLoop(int listen_fd, std::string title, std::function<void()> present) {
  const std::string want = Request(title);
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM) {
        if (errno != EINTR && errno != ECONNABORTED) ::usleep(100 * 1000);
        continue;
      }
      ::close(listen_fd);
      return;
    }
    if (PeerIsSameUser(fd)) {
      SetTimeouts(fd, common::kPresentAnswerSeconds);
      if (ReadLine(fd, want.size() + 1) == want) {
        try {
          if (present) present();
        } catch (...) {
          // A failing presenter must not end the process; the peer still
          // learns that the window exists.
        }
        SendAll(fd, "ok\n");
      }
    }
    ::close(fd);
  }
}

}  // namespace

std::pair<bool, std::unique_ptr<Lock>> SingleInstance(const std::string& name) {
  auto dir = internal::RuntimeDir();
  if (!dir) return {true, nullptr};
  const std::string path = *dir + "/" + LockFileName(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {true, nullptr};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {true, std::make_unique<FileLock>(fd)};
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {false, nullptr};
    return {true, nullptr};
  }
}

bool BringToFront(const std::string& title) {
  sockaddr_un addr;
  socklen_t len = 0;
  std::string file;
  if (!FrontAddress(title, &addr, &len, &file)) return false;
  int fd = ConnectFront(addr, len);
  if (fd < 0) return false;
  bool ok = false;
  if (PeerIsSameUser(fd)) {
    SetTimeouts(fd, common::kPresentAskSeconds);
    ok = SendAll(fd, Request(title)) && ReadLine(fd, 16) == "ok\n";
  }
  ::close(fd);
  return ok;
}

void ServeBringToFront(const std::string& title, std::function<void()> present) {
  sockaddr_un addr;
  socklen_t len = 0;
  std::string file;
  if (!FrontAddress(title, &addr, &len, &file)) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EADDRINUSE) {
      ::close(fd);
      return;
    }
    // Someone answers there already: leave it. Otherwise the file is what a
    // process that ended left behind; replace it.
    if (int probe = ConnectFront(addr, len); probe >= 0) {
      ::close(probe);
      ::close(fd);
      return;
    }
    if (file.empty() || ::unlink(file.c_str()) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return;
    }
  }
  if (::listen(fd, 8) != 0) {
    ::close(fd);
    return;
  }
  std::thread(ServeLoop, fd, title, std::move(present)).detach();
}

}  // namespace winx
