// Starts and stops a private Xvfb for window tests; see testsupport/xvfb.h.
// The server writes its display number to a pipe (-displayfd), which is how
// we learn it and also how we know it is ready to accept clients.
#include "testsupport/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

// The first executable `name` on PATH, or "" when there is none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits up to `timeout` for the child to end; true when it has been reaped.
bool WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!WaitFor(pid, std::chrono::seconds(5))) {
    kill(pid, SIGKILL);
    WaitFor(pid, std::chrono::seconds(5));
  }
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::Start(std::string* error) {
  auto fail = [error](std::string text) -> std::unique_ptr<Xvfb> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  std::string program = FindOnPath("Xvfb");
  if (program.empty()) return fail("Xvfb is not installed (Debian package xvfb)");

  // Xvfb's own complaints go to a file so that a failure can show them.
  char log_path[] = "/tmp/quillfen-xvfb-XXXXXX";
  int log_fd = mkostemp(log_path, O_CLOEXEC);
  if (log_fd < 0)
    return fail(std::string("cannot make a log file for Xvfb: ") + std::strerror(errno));
  unlink(log_path);  // the open descriptor keeps it; nothing is left in /tmp
  std::string log_name = "/proc/self/fd/" + std::to_string(log_fd);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(log_fd);
    return fail(std::string("cannot make a pipe for Xvfb: ") + std::strerror(errno));
  }
  std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {program,   "-displayfd", fd_text,        "-nolisten", "tcp",
                                   "-screen", "0",          "1280x1024x24", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    close(log_fd);
    if (null_fd >= 0) close(null_fd);
    return fail(std::string("cannot start Xvfb: ") + std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    setpgid(0, 0);  // a terminal's Ctrl-C goes to the test, which then stops us
    int flags = fcntl(fds[1], F_GETFD);
    fcntl(fds[1], F_SETFD, flags & ~FD_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
    }
    dup2(log_fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (null_fd >= 0) close(null_fd);

  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool done = false;
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed the pipe: it died
    number.append(buf, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) done = true;
  }
  close(fds[0]);

  if (!done) {
    Stop(pid);
    std::string log = ReadFile(log_name);
    close(log_fd);
    return fail("Xvfb did not report a display within 10 seconds" +
                (log.empty() ? std::string() : ": " + log));
  }
  close(log_fd);
  number.erase(number.find('\n'));

  std::unique_ptr<Xvfb> x(new Xvfb());
  x->pid_ = pid;
  x->display_ = ":" + number;
  if (const char* d = std::getenv("DISPLAY")) x->previous_display_ = d;
  setenv("DISPLAY", x->display_.c_str(), 1);
  // GTK prefers Wayland when it can have it; the tests want our server.
  if (const char* w = std::getenv("WAYLAND_DISPLAY")) {
    x->previous_wayland_ = w;
    unsetenv("WAYLAND_DISPLAY");
  }
  return x;
}

Xvfb::~Xvfb() {
  Stop(pid_);
  if (previous_display_) {
    setenv("DISPLAY", previous_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  if (previous_wayland_) setenv("WAYLAND_DISPLAY", previous_wayland_->c_str(), 1);
}

}  // namespace testsupport
