// Child processes for tests.
//
// RunCommand runs a program to completion and captures its standard output,
// standard error and exit code (a generous time limit kills a hung child, so
// a test fails instead of hanging). Process starts a long-running helper
// (nginx, tinyproxy, the launcher under test) in its own process group and
// stops the whole group when destroyed. Both take the program's path and its
// arguments as a vector; no shell is involved unless the caller runs
// "/bin/sh", "-c", ... explicitly.
//
// Both are safe to use from any thread; a Process object itself belongs to
// one thread. Under the sanitizer presets both keep a copy of a child's
// output that holds an UndefinedBehaviorSanitizer report (process.cc).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct CommandResult {
  // The exit code, or 128 + signal number when the child was killed by a
  // signal, or -1 when it could not be started at all (see `error`).
  int exit_code = -1;
  std::string out;    // standard output
  std::string err;    // standard error
  std::string error;  // why it could not be started or was killed, else empty
  bool timed_out = false;
};

struct CommandOptions {
  // Environment changes for the child: a value sets the variable, nullopt
  // removes it. Everything else is inherited.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;  // empty: the current folder
  std::string input;          // written to the child's standard input
  std::chrono::milliseconds timeout{120000};
};

// Runs argv[0] (a path, or a name looked up in PATH) with the arguments.
CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  // Starts argv in a new process group with its standard input from
  // /dev/null and standard output and error appended to `log` (or
  // /dev/null when empty). Returns false with `error` set on failure.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& log = {},
             const CommandOptions& options = {}, std::string* error = nullptr);

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig` to the process (not its group).
  void Signal(int sig);
  // Waits for the exit up to `timeout`; returns the exit code (as in
  // CommandResult) or nullopt when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends `first_signal`, waits up to `grace`, then kills the whole group.
  // Returns the exit code when the process had to be reaped. Idempotent.
  std::optional<int> Stop(int first_signal = 15,
                          std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path log_;
};

}  // namespace testsupport
