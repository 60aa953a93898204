// bench_check: the update check against baselines measured in the same run.
//
//  1. Ordinary check of many unchanged small files, with a state that vouches
//     for every one, against a bare 8-thread stat() of the same paths (goal:
//     at most 1.5 times its time).
//  2. Full check (repair) of about 2 GB against
//     `find DIR -type f | xargs -P8 -n50 openssl dgst -sha256 > /dev/null`
//     (goal: at least the same throughput).
//
// The page cache is warmed by reading every file right before each measured
// run, since idle file pages are evicted here after about a minute.
//
//   bench_check [--dir=PATH] [--small=100000] [--big=2000] [--big-size=1048576]
//               [--runs=5] [--keep=0] [--shuffle=0]
//
// --shuffle=1 puts the release list (and the baseline's paths) in a random
// order instead of the path order the publisher's tool writes.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/files.h"
#include "crypto/crypto.h"
#include "update/check.h"
#include "update/state.h"

namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path root;
  manifest::Manifest m;
  std::vector<std::string> paths;  // full paths, for the baselines and warming
  int64_t bytes = 0;
};

// Writes `count` files of `size` bytes under root, spread over folders of
// 100, and describes them in a release list.
Tree MakeTree(const fs::path& root, int count, size_t size, bool compressible) {
  Tree t;
  t.root = root;
  t.m.Format = 1;
  t.m.Files.resize(static_cast<size_t>(count));
  t.paths.resize(static_cast<size_t>(count));
  for (int d = 0; d * 100 < count; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "d%04d", d);
    fs::create_directories(root / name);
  }
  bench::ParallelFor(static_cast<size_t>(count), 8, [&](size_t i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "d%04zu/f%06zu.bin", i / 100, i);
    std::string content(size, '\0');
    bench::FillContent(content, i + 1, compressible);
    manifest::File& f = t.m.Files[i];
    f.Path = rel;
    f.Size = static_cast<int64_t>(size);
    f.SHA256 = crypto::Sha256Hex(content);
    t.paths[i] = (root / rel).string();
    if (!common::WriteFile(t.paths[i], content)) {
      std::fprintf(stderr, "cannot write %s\n", t.paths[i].c_str());
      std::exit(1);
    }
  });
  t.bytes = static_cast<int64_t>(size) * count;
  return t;
}

// The baseline of part 1: stat() of every path on 8 threads.
int64_t BareStat(const std::vector<std::string>& paths) {
  std::atomic<int64_t> regular{0};
  bench::ParallelFor(paths.size(), 8, [&](size_t i) {
    struct stat st;
    if (::stat(paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) regular.fetch_add(1);
  });
  return regular.load();
}

update::State Vouching(const Tree& t) {
  update::State s;
  for (size_t i = 0; i < t.m.Files.size(); ++i) {
    auto info = common::Stat(t.paths[i]);
    if (!info) continue;
    s.Files.Set(t.m.Files[i].Path, update::FileState{info->size, info->mtime_ns, t.m.Files[i].SHA256, "", false});
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base =
      bench::Flag(argc, argv, "dir", (fs::temp_directory_path() / "quillfen-bench-check").string());
  const int small = std::stoi(bench::Flag(argc, argv, "small", "100000"));
  const int big = std::stoi(bench::Flag(argc, argv, "big", "2000"));
  const size_t big_size = std::stoul(bench::Flag(argc, argv, "big-size", "1048576"));
  const int runs = std::stoi(bench::Flag(argc, argv, "runs", "5"));
  const bool keep = bench::Flag(argc, argv, "keep", "0") == "1";
  const bool shuffle = bench::Flag(argc, argv, "shuffle", "0") == "1";

  std::printf("bench_check: %s\n", bench::MachineLine().c_str());
  std::error_code ec;
  fs::remove_all(base, ec);

  // ---- 1. ordinary check of unchanged small files vs bare stat ----------------
  if (small > 0) {
    double t0 = bench::Now();
    Tree t = MakeTree(base / "small", small, 200, true);
    if (shuffle) {
      std::vector<size_t> order(t.paths.size());
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), std::mt19937(12345));
      Tree s = t;
      for (size_t i = 0; i < order.size(); ++i) {
        s.m.Files[i] = t.m.Files[order[i]];
        s.paths[i] = t.paths[order[i]];
      }
      t = std::move(s);
    }
    update::State vouch = Vouching(t);
    std::printf("\n[ordinary check] %d files of 200 bytes made in %.1f s%s\n", small,
                bench::Now() - t0, shuffle ? "; release list in random order" : "");

    std::vector<double> base_s, check_s;
    for (int r = 0; r < runs; ++r) {
      bench::WarmFiles(t.paths);
      double a = bench::Now();
      int64_t regular = BareStat(t.paths);
      base_s.push_back(bench::Now() - a);
      if (regular != small) std::printf("  warning: %lld regular files\n", (long long)regular);

      update::State s = vouch;
      bench::WarmFiles(t.paths);
      a = bench::Now();
      auto plan = update::Check(std::stop_token{}, t.root, t.m, s, false, nullptr);
      check_s.push_back(bench::Now() - a);
      if (!plan || !plan->Download.empty()) {
        std::printf("  error: the check did not accept the unchanged files\n");
        return 1;
      }
      std::printf("  run %d: bare stat %.1f ms, check %.1f ms\n", r + 1, base_s.back() * 1e3,
                  check_s.back() * 1e3);
    }
    const double b = bench::Median(base_s), c = bench::Median(check_s);
    std::printf(
        "  median: bare 8-thread stat %.1f ms (%.2f us/file), ordinary check %.1f ms "
        "(%.2f us/file)\n",
        b * 1e3, b * 1e6 / small, c * 1e3, c * 1e6 / small);
    std::printf("  ratio check/stat time: %.2fx (goal <= 1.50x) %s\n", c / b,
                c / b <= 1.5 ? "MET" : "NOT MET");
  }

  // ---- 2. full check of ~2 GB vs parallel openssl dgst --------------------------
  if (big > 0) {
    double t0 = bench::Now();
    Tree t = MakeTree(base / "big", big, big_size, false);
    std::printf("\n[full check] %d files of %zu bytes (%.2f GB) made in %.1f s\n", big, big_size,
                t.bytes / 1e9, bench::Now() - t0);
    const std::string cmd =
        "find '" + t.root.string() + "' -type f | xargs -P8 -n50 openssl dgst -sha256 > /dev/null";

    std::vector<double> base_s, check_s;
    for (int r = 0; r < runs; ++r) {
      bench::WarmFiles(t.paths);
      double a = bench::Now();
      int rc = bench::Shell(cmd);
      base_s.push_back(bench::Now() - a);
      if (rc != 0) {
        std::printf("  error: the openssl baseline failed (%d)\n", rc);
        return 1;
      }

      update::State s;  // a repair ignores records; none are needed
      bench::WarmFiles(t.paths);
      a = bench::Now();
      auto plan = update::Check(std::stop_token{}, t.root, t.m, s, true, nullptr);
      check_s.push_back(bench::Now() - a);
      if (!plan || !plan->Download.empty()) {
        std::printf("  error: the full check did not accept the files\n");
        return 1;
      }
      std::printf("  run %d: openssl %.2f GB/s, full check %.2f GB/s\n", r + 1,
                  t.bytes / base_s.back() / 1e9, t.bytes / check_s.back() / 1e9);
    }
    const double b = bench::Median(base_s), c = bench::Median(check_s);
    std::printf(
        "  median: find|xargs -P8 openssl dgst %.0f ms (%.2f GB/s), full check %.0f ms "
        "(%.2f GB/s)\n",
        b * 1e3, t.bytes / b / 1e9, c * 1e3, t.bytes / c / 1e9);
    std::printf("  ratio check/openssl throughput: %.2fx (goal >= 1.00x) %s\n", b / c,
                b / c >= 1.0 ? "MET" : "NOT MET");
  }

  if (!keep) fs::remove_all(base, ec);
  return 0;
}
