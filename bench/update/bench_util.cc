// Helpers of the update benchmarks; see bench_util.h.
#include "bench_util.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace bench {

// The pool is declared after the counter, so its destructor joins the workers while the counter
// still exists, and the call returns only once they finish. fn runs concurrently and must tolerate
// that. With threads at 0, fn is not called.
void ParallelFor(size_t n, int threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  }
}

int64_t WarmFiles(const std::vector<std::string>& paths) {
  std::atomic<int64_t> total{0};
  ParallelFor(paths.size(), 8, [&](size_t i) {
    // One 1 MiB buffer per worker, reused across the files it takes and freed when the thread
    // exits.
    thread_local std::unique_ptr<char[]> buf(new char[1 << 20]);
    int fd = ::open(paths[i].c_str(), O_RDONLY);
    // A file that does not open adds nothing to the total.
    if (fd < 0) return;
    int64_t n = 0;
    for (ssize_t r; (r = ::read(fd, buf.get(), 1 << 20)) > 0;) n += r;
    ::close(fd);
    total += n;
  });
  return total.load();
}

void FillContent(std::string& buf, uint64_t seed, bool compressible) {
  // The added constant keeps seed 0 from giving state 0, which the xorshift steps below would
  // never leave.
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 0x2545f4914f6cdd1dULL;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  if (!compressible) {
    size_t i = 0;
    for (; i + 8 <= buf.size(); i += 8) {
      uint64_t v = next();
      std::memcpy(buf.data() + i, &v, 8);
    }
    // The last bytes take one draw each: a size of 13 uses one 8-byte copy, then five draws.
    for (; i < buf.size(); ++i) buf[i] = static_cast<char>(next());
    return;
  }
  static const char* kWords[] = {"tarnwick", "brellin", "quillfen", "sword", "shield",  "potion",
                                 "north",    "gate",    "river",    "mesh",  "texture", "bone",
                                 "anim",     "sound",   "vertex",   "index", "light",   "shadow"};
  size_t i = 0;
  while (i < buf.size()) {
    uint64_t v = next();
    // About one draw in four gives six noise bytes, the others a word and a separator. Each write
    // checks the size, so the last item may be cut short.
    if ((v & 3) == 0) {
      // A little noise keeps the ratio realistic.
      for (int k = 0; k < 6 && i < buf.size(); ++k) buf[i++] = static_cast<char>(v >> (8 * k));
    } else {
      const char* w = kWords[(v >> 8) % std::size(kWords)];
      for (; *w && i < buf.size(); ++w) buf[i++] = *w;
      if (i < buf.size()) buf[i++] = static_cast<char>(' ' + ((v >> 20) & 15));
    }
  }
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

std::string Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, so longer text is cut to 511 characters, and an error
  // gives an empty string.
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

std::string MachineLine() {
  const int usable = UsableCores();
  return "cores: " + std::to_string(usable) + " usable, " +
         std::to_string(std::thread::hardware_concurrency()) + " online";
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  // For 1, 2, 3, 4, m is 2 and the result is (2 + 3) / 2 = 2.5.
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string Flag(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The first match wins, and "--name=" with nothing after it gives an empty string, not the
    // fallback.
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return fallback;
}

}  // namespace bench
