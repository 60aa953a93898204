// RunCommand and Process of testsupport/process.h, on posix_spawn.
#include "testsupport/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace testsupport {
namespace {

// The environment for a child: ours with the changes applied.
std::vector<std::string> ChildEnvironment(const CommandOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// UndefinedBehaviorSanitizer writes its reports only to standard error (its
// log_path is not honoured beside AddressSanitizer), so a child's report
// would stay in the output that its test keeps, and a test that fails once
// and then passes would hide it. With QUILLFEN_SANITIZER_REPORTS set (the
// sanitizer presets' test environment) the output of a child that holds a
// report is copied into that folder as sanitizer.child.<pid>, beside the
// other sanitizers' report files, where scripts/test-sanitizers finds it.
void KeepSanitizerReport(std::string_view output, pid_t pid) {
  const char* dir = std::getenv("QUILLFEN_SANITIZER_REPORTS");
  if (dir == nullptr || *dir == '\0') return;
  if (output.find("runtime error: ") == std::string_view::npos) return;
  std::ofstream(std::string(dir) + "/sanitizer.child." + std::to_string(pid), std::ios::app)
      << output;
}

// Spawns argv with the given file actions; returns the pid or -1 with errno
// text in *error.
pid_t Spawn(const std::vector<std::string>& argv, const CommandOptions& options,
            posix_spawn_file_actions_t* actions, bool new_group, std::string* error) {
  if (argv.empty()) {
    *error = "no program given";
    return -1;
  }
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(actions, options.cwd.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment(options);
  auto argp = Pointers(args);
  auto envp = Pointers(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *error = "cannot start " + argv[0] + ": " + strerror(rc);
    return -1;
  }
  return pid;
}

// write() that fails with EPIPE instead of raising SIGPIPE when the child
// has closed its standard input: SIGPIPE is blocked for this thread during
// the write and a signal it caused is taken back before unblocking.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = write(fd, data, size);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options) {
  CommandResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = Spawn(argv, options, &actions, true, &result.error);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (options.input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int open_outputs = 2;
  while (open_outputs > 0 || in[1] >= 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      result.error = "timed out; killed";
      kill(-pid, SIGKILL);
      break;
    }
    int n = poll(fds, 3, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w =
          WriteNoSigpipe(in[1], options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
      if (written >= options.input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  for (int fd : {in[1], out[0], err[0]}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = DecodeStatus(status);
  KeepSanitizerReport(result.err, pid);
  KeepSanitizerReport(result.out, pid);
  return result;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(other.exit_code_),
      log_(std::move(other.log_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = other.exit_code_;
    log_ = std::move(other.log_);
  }
  return *this;
}

bool Process::Start(const std::vector<std::string>& argv, const std::filesystem::path& log,
                    const CommandOptions& options, std::string* error) {
  Stop();
  exit_code_.reset();
  std::string local_error;
  std::string* e = error ? error : &local_error;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  log_ = log;
  std::string log_path = log.empty() ? "/dev/null" : log.string();
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_ = Spawn(argv, options, &actions, true, e);
  posix_spawn_file_actions_destroy(&actions);
  return pid_ > 0;
}

bool Process::running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

void Process::Signal(int sig) {
  if (pid_ > 0 && !exit_code_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Observe the exit without reaping: while the child is a zombie its pid
    // and process group id cannot be reused, so Stop can still signal the
    // group safely.
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) {
      exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) {
      exit_code_ = -1;
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> Process::Stop(int first_signal, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return exit_code_;
  if (!Wait(std::chrono::milliseconds(0))) {
    kill(pid_, first_signal);
    if (!Wait(grace)) {
      kill(-pid_, SIGKILL);
      Wait(std::chrono::milliseconds(10000));
    }
  }
  // Helpers such as nginx leave worker processes in the group; the leader is
  // not reaped yet, so the group id still names our group.
  kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (!log_.empty()) {
    std::ifstream in(log_, std::ios::binary);
    KeepSanitizerReport(std::string(std::istreambuf_iterator<char>(in), {}), pid_);
  }
  pid_ = -1;
  return exit_code_;
}

}  // namespace testsupport
