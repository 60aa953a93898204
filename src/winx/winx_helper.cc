// A helper program for winx_test: the tests run it in other processes to see
// what a started program inherits, to hold the single-instance lock, to serve
// bring-to-front and to write the per-user store at the same time as others.
//
//   winx_helper report OUT ARGS...    writes cwd, ids, args and open
//                                     descriptors to OUT, then exits
//   winx_helper lock NAME             prints "locked" (and waits) or "busy"
//   winx_helper serve TITLE           serves bring-to-front, prints "serving"
//                                     and then "presented" for each request
//   winx_helper addflags PREFIX N     adds HIGHDPIAWARE to N programs
//   winx_helper runningfrom DIR OUT   writes RunningFrom(DIR) to OUT
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "winx/instance.h"
#include "winx/process.h"
#include "winx/registry.h"

namespace {

std::string Link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

// Writes `text` to `out` so that the reader never sees half of it.
int WriteWhole(const std::string& out, const std::string& text) {
  return common::WriteFileAtomic(out, text, common::Sync::kNone) ? 0 : 1;
}

int Report(const std::string& out, int argc, char** argv) {
  std::string text;
  char cwd[4096];
  text += "cwd=" + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  text += "pid=" + std::to_string(::getpid()) + "\n";
  text += "sid=" + std::to_string(::getsid(0)) + "\n";
  text += "pgid=" + std::to_string(::getpgrp()) + "\n";
  for (int i = 0; i < argc; ++i) text += "arg=" + std::string(argv[i]) + "\n";
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 1;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    text +=
        "fd=" + std::to_string(fd) + " " + Link("/proc/self/fd/" + std::string(e->d_name)) + "\n";
  }
  ::closedir(d);
  return WriteWhole(out, text);
}

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "report" && argc >= 3) return Report(argv[2], argc - 3, argv + 3);
  if (mode == "lock" && argc == 3) {
    auto [first, lock] = winx::SingleInstance(argv[2]);
    if (!first) {
      Say("busy");
      return 0;
    }
    Say(lock ? "locked" : "unlocked");
    for (;;) ::pause();
  }
  if (mode == "serve" && argc == 3) {
    winx::ServeBringToFront(argv[2], [] { Say("presented"); });
    Say("serving");
    for (;;) ::pause();
  }
  if (mode == "addflags" && argc == 4) {
    const int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      auto st = winx::AddCompatFlag(std::string(argv[2]) + std::to_string(i), "HIGHDPIAWARE");
      if (!st) {
        std::fprintf(stderr, "%s\n", st.error().text().c_str());
        return 1;
      }
    }
    return 0;
  }
  if (mode == "runningfrom" && argc == 4) {
    std::string text;
    for (const auto& name : winx::RunningFrom(argv[2])) text += name + "\n";
    return WriteWhole(argv[3], text);
  }
  return 2;
}
