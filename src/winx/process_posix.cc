// Linux backend of process.h: RunningFrom (/proc/*/exe) and Start (a
// detached double fork).
//
// Threads: every function runs to completion on the calling thread and keeps
// no state. Start forks from a possibly multi-threaded process, so the code
// between fork and exec uses only async-signal-safe calls on data prepared
// before the fork.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "winx/internal.h"
#include "winx/process.h"

extern char** environ;

namespace winx {
namespace {

std::string CurrentDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE || buf.size() > (1u << 20)) return "/";
    buf.resize(buf.size() * 2);
  }
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return CurrentDir() + "/" + path;
}

// The target of a symbolic link such as /proc/PID/exe, or empty text.
std::string ReadLink(const std::string& path) {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 16)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::vector<std::string> RunningFrom(const std::string& folder) {
  std::vector<std::string> found;
  if (folder.empty()) return found;  // no folder: nothing runs from it
  // The folder as written and, when it exists, with its links resolved: the
  // kernel reports executables by their resolved path.
  std::vector<std::string> prefixes;
  auto add_prefix = [&prefixes](const std::string& dir) {
    std::string prefix = common::Lower(internal::CleanPath(dir));
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    for (const auto& p : prefixes) {
      if (p == prefix) return;
    }
    prefixes.push_back(std::move(prefix));
  };
  const std::string abs = Absolute(folder);
  add_prefix(abs);
  if (char* real = ::realpath(abs.c_str(), nullptr); real != nullptr) {
    add_prefix(real);
    std::free(real);
  }

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (const struct dirent* e = ::readdir(proc)) {
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;  // also leaves out id 0
    bool digits = true;
    for (const char* c = name; *c != '\0'; ++c) digits = digits && *c >= '0' && *c <= '9';
    if (!digits) continue;
    if (std::strtol(name, nullptr, 10) == self) continue;
    std::string exe = ReadLink(std::string("/proc/") + name + "/exe");
    if (exe.empty()) continue;  // kernel thread, gone, or not ours to read
    // An executable replaced or removed while running reads as
    // "PATH (deleted)"; it still runs from PATH.
    constexpr std::string_view kDeleted = " (deleted)";
    if (common::EndsWith(exe, kDeleted)) {
      struct stat st;
      if (::lstat(exe.c_str(), &st) != 0) exe.resize(exe.size() - kDeleted.size());
    }
    const std::string lower = common::Lower(exe);
    for (const auto& prefix : prefixes) {
      if (common::StartsWith(lower, prefix)) {
        found.push_back(exe.substr(exe.rfind('/') + 1));
        break;
      }
    }
  }
  ::closedir(proc);
  return found;
}

namespace {

// What the child reports through the status pipe before it exits.
struct StartFailure {
  int stage;  // one of the kStage values
  int err;    // errno
};
constexpr int kStageFork = 1;
constexpr int kStageChdir = 2;
constexpr int kStageExec = 3;

[[noreturn]] void ChildFail(int fd, int stage) {
  StartFailure f{stage, errno};
  ssize_t n = ::write(fd, &f, sizeof f);
  (void)n;
  ::_exit(127);
}

// Closes every descriptor from 3 upwards except `keep`.
void CloseDescriptorsExcept(int keep) {
  bool done = ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0 || keep == 3;
  done = (::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) && done;
  if (done) return;
  // Kernels before 5.9 lack close_range: close one by one.
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1 << 20) max = 1 << 20;
  for (int fd = 3; fd < max; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace

common::Status Start(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workdir) {
  // Everything the child needs is made before the fork.
  const std::string path = Absolute(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char** envp = environ;
  const char* dir = workdir.empty() ? nullptr : workdir.c_str();

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return common::Fail(common::PathError("open", "/dev/null", errno));
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(null_fd);
    return common::Fail("start " + path + ": " + common::ErrnoText(err));
  }
  // Move the descriptors above the standard three, so that dup2 below never
  // overwrites one of them (possible when the parent runs with 0-2 closed).
  for (int* fd : {&null_fd, &status_pipe[0], &status_pipe[1]}) {
    if (*fd <= 2) {
      int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
      if (moved >= 0) {
        ::close(*fd);
        *fd = moved;
      }
    }
  }

  const pid_t mid = ::fork();
  if (mid == 0) {
    // The intermediate child: fork the program and exit at once, so that
    // the program is adopted by init and never becomes our zombie.
    ::close(status_pipe[0]);
    // _Fork: no fork handlers run in a child of a multi-threaded process.
    const pid_t pid = ::_Fork();
    if (pid < 0) ChildFail(status_pipe[1], kStageFork);
    if (pid > 0) ::_exit(0);

    // The program's process: its own session and process group, default
    // signal handling, the null device for the standard streams, nothing
    // else inherited.
    ::setsid();
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir != nullptr && ::chdir(dir) != 0) ChildFail(status_pipe[1], kStageChdir);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(null_fd, fd) < 0) ChildFail(status_pipe[1], kStageExec);
    }
    CloseDescriptorsExcept(status_pipe[1]);  // the pipe itself closes on exec
    ::execve(path.c_str(), argv.data(), envp);
    ChildFail(status_pipe[1], kStageExec);
  }
  const int fork_err = errno;
  ::close(status_pipe[1]);
  ::close(null_fd);
  if (mid < 0) {
    ::close(status_pipe[0]);
    return common::Fail("start " + path + ": " + common::ErrnoText(fork_err));
  }
  // The intermediate child exits at once; reap it. (ECHILD when someone
  // else's SIGCHLD handling reaped it first is harmless.)
  while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // End of file means the program was executed (the pipe closed on exec);
  // a record means a step before it failed.
  StartFailure f{0, 0};
  size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(status_pipe[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(status_pipe[0]);
  if (got == 0) return common::Ok();
  if (got < sizeof f) return common::Fail("start " + path + ": the child process failed");
  switch (f.stage) {
    case kStageChdir:
      return common::Fail("start " + path + ": " +
                          common::PathError("chdir", workdir, f.err).text());
    case kStageFork:
    case kStageExec:
    default:
      return common::Fail("start " + path + ": " + common::ErrnoText(f.err));
  }
}

}  // namespace winx
