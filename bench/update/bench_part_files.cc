// How download workers that write many files into the same folders at once
// should create and place them: the engine's way through common::TempFile
// (an unnamed file linked into place, or a named ".qln-*.part" file renamed
// over the destination when unnamed files are not to be had), against the
// named part file beside the destination and a part folder of each worker's
// own. Files are handed out in order, as the engine's workers take them, 100
// to a folder. Linux only; run by hand:
//
//   build/bench/update/bench_part_files [--files=1000] [--size=16384] [--workers=32] [--runs=5] [--dir=PATH]
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"

namespace {

namespace fs = std::filesystem;

enum class Way { kNamedBeside, kWorkerFolder, kEngine };
const char* Name(Way w) {
  switch (w) {
    case Way::kNamedBeside: return "named part file beside the destination, renamed";
    case Way::kWorkerFolder: return "part file in a folder per worker, renamed across";
    case Way::kEngine: return "TempFile::CreateUnnamed + Commit (the engine's)";
  }
  return "";
}

double RunOnce(Way way, const fs::path& root, int files, size_t size, int workers) {
  fs::remove_all(root);
  for (int d = 0; d < (files + 99) / 100; ++d) fs::create_directories(root / ("d" + std::to_string(d)));
  const std::string block(size, 'x');
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](int w) {
    const fs::path own = root / (".parts-" + std::to_string(w));
    if (way == Way::kWorkerFolder) fs::create_directory(own);
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= files) break;
      const fs::path folder = root / ("d" + std::to_string(i / 100));
      const fs::path dest = folder / ("f" + std::to_string(i) + ".bin");
      if (way == Way::kEngine) {
        auto t = common::TempFile::CreateUnnamed(folder, ".qln-", ".part");
        if (!t || !t->Write(block) || !t->Close(common::Sync::kNone) || !t->Commit(dest)) {
          failed = true;
        }
        continue;
      }
      const fs::path part = (way == Way::kWorkerFolder ? own : folder) /
                            (".qln-" + std::to_string(i) + ".part");
      const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) ||
          ::close(fd) != 0 || ::rename(part.c_str(), dest.c_str()) != 0) {
        failed = true;
      }
    }
    if (way == Way::kWorkerFolder) fs::remove(own);
  };
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) threads.emplace_back(work, w);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a file could not be written (%s)\n", Name(way));
    std::exit(1);
  }
  return s;
}

long Arg(int argc, char** argv, const char* name, long def) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with(prefix)) return std::atol(argv[i] + prefix.size());
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = static_cast<int>(Arg(argc, argv, "files", 1000));
  const size_t size = static_cast<size_t>(Arg(argc, argv, "size", 16384));
  const int workers = static_cast<int>(Arg(argc, argv, "workers", 32));
  const int runs = static_cast<int>(Arg(argc, argv, "runs", 5));
  fs::path parent = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with("--dir=")) parent = argv[i] + 6;
  }
  const fs::path root = parent / ("bench-part-files-" + std::to_string(::getpid()));
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("%d files of %zu B, %d workers, %d cores usable, %d rounds (alternating order)\n",
              files, size, workers, cores, runs);
  const Way ways[] = {Way::kNamedBeside, Way::kWorkerFolder, Way::kEngine};
  std::vector<double> times[3];
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 3; ++k) {
      const int j = r % 2 == 0 ? k : 2 - k;
      times[j].push_back(RunOnce(ways[j], root, files, size, workers));
    }
  }
  fs::remove_all(root);
  double base = 0;
  for (int j = 0; j < 3; ++j) {
    std::sort(times[j].begin(), times[j].end());
    const double median = times[j][times[j].size() / 2];
    if (j == 0) base = median;
    std::printf("  %-52s median %.3f s (min %.3f, max %.3f); %.2f times as fast as the first\n",
                Name(ways[j]), median, times[j].front(), times[j].back(), base / median);
  }
  return 0;
}
