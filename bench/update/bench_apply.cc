// bench_apply: the download and apply step against curl, both fetching the
// same objects from nginx on 127.0.0.1 in the same run.
//
//  1. Raw objects: Apply (download, SHA-256, write, rename into place) vs the
//     faster of two curl baselines fetching the same objects to disk:
//       a. one `curl --parallel --parallel-max 32 -O` of every object;
//       b. eight curl processes at once, each `--parallel --parallel-max 4`
//          over its own eighth of the objects
//     (goal: at least 1.5 times the baseline's throughput).
//  2. Gzip objects: Apply inflating ".gz" objects vs the faster of the same
//     two baselines with `--compressed`, the objects served with
//     Content-Encoding gzip (the same inflate work, no hash)
//     (goal: at least 2 times the baseline's throughput).
//  3. The peak memory of this process (ru_maxrss), which runs the applies
//     (goal: under 100 MB). curl runs as a child and is not counted.
//
// Each round runs the three contenders in turn, in the reverse order every
// other round, and the objects are warmed in the page cache right before
// each measured run. Throughput is counted in installed (uncompressed)
// bytes. Every figure states the cores this process may use.
//
//   bench_apply [--dir=PATH] [--objects=1000] [--size=1048576] [--runs=3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/files.h"
#include "crypto/crypto.h"
#include "testsupport/nginx.h"
#include "update/apply.h"
#include "update/rate_limit.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

std::string Gzip(const std::string& data) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

long MaxRssKB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Objects {
  manifest::Manifest raw, gz;
  std::vector<std::string> raw_files, gz_files;  // full paths on the server side
  std::vector<std::string> raw_urls, gz_urls;    // for curl; gz ones are the encoded view
  int64_t bytes = 0, packed = 0;
};

Objects MakeObjects(const fs::path& root, int count, size_t size) {
  Objects o;
  o.raw.Format = o.gz.Format = 1;
  o.raw.Files.resize(static_cast<size_t>(count));
  o.gz.Files.resize(static_cast<size_t>(count));
  o.raw_files.resize(static_cast<size_t>(count));
  o.gz_files.resize(static_cast<size_t>(count));
  std::atomic<int64_t> packed{0};
  bench::ParallelFor(static_cast<size_t>(count), 8, [&](size_t i) {
    std::string content(size, '\0');
    bench::FillContent(content, i + 7, true);
    const std::string sha = crypto::Sha256Hex(content);
    const std::string gz = Gzip(content);
    const fs::path folder = root / "objects" / sha.substr(0, 2);
    std::error_code ec;
    fs::create_directories(folder, ec);
    o.raw_files[i] = (folder / sha).string();
    o.gz_files[i] = (folder / (sha + ".gz")).string();
    if (!common::WriteFile(o.raw_files[i], content) || !common::WriteFile(o.gz_files[i], gz)) {
      std::fprintf(stderr, "cannot write the objects\n");
      std::exit(1);
    }
    char rel[32];
    std::snprintf(rel, sizeof rel, "data/f%05zu.bin", i);
    manifest::File& r = o.raw.Files[i];
    r.Path = rel;
    r.Size = static_cast<int64_t>(size);
    r.SHA256 = sha;
    manifest::File& g = o.gz.Files[i];
    g = r;
    g.Gzip = true;
    g.Packed = static_cast<int64_t>(gz.size());
    packed += g.Packed;
  });
  o.bytes = static_cast<int64_t>(size) * count;
  o.packed = packed.load();
  return o;
}

// Starts curl with `args`, its standard input closed and its output
// discarded; returns the process id or -1.
pid_t SpawnCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("curl"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// One curl baseline over `urls` into a fresh folder: `procs` curl processes
// at once, each fetching its own contiguous share of the objects with
// `--parallel --parallel-max per_proc`. Returns the seconds from the first
// start to the last exit, or -1 when a curl failed.
double RunCurl(const std::vector<std::string>& urls, const fs::path& out, bool compressed,
               int procs, int per_proc) {
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);
  std::vector<fs::path> configs;
  for (int p = 0; p < procs; ++p) {
    const fs::path cfg = out.string() + ".curlrc" + std::to_string(p);
    std::ofstream f(cfg);
    const size_t from = urls.size() * static_cast<size_t>(p) / static_cast<size_t>(procs);
    const size_t to = urls.size() * static_cast<size_t>(p + 1) / static_cast<size_t>(procs);
    for (size_t i = from; i < to; ++i) f << "url = \"" << urls[i] << "\"\n";
    configs.push_back(cfg);
  }
  std::vector<std::vector<std::string>> args;
  for (const auto& cfg : configs) {
    std::vector<std::string> a = {"-s", "-S", "-f", "--no-progress-meter", "--parallel",
                                  "--parallel-max", std::to_string(per_proc), "--remote-name-all",
                                  "--output-dir", out.string(), "-K", cfg.string()};
    if (compressed) a.push_back("--compressed");
    args.push_back(std::move(a));
  }
  const double a = bench::Now();
  std::vector<pid_t> pids;
  bool ok = true;
  for (const auto& v : args) {
    const pid_t pid = SpawnCurl(v);
    if (pid < 0) ok = false;
    else pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ok = false;
    }
  }
  const double t = bench::Now() - a;
  for (const auto& cfg : configs) fs::remove(cfg, ec);
  return ok ? t : -1;
}

// One Apply of `m` into a fresh install folder; returns seconds or -1.
double RunApply(const update::Source& src, const manifest::Manifest& m, const fs::path& dir,
                int64_t bytes_total) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  update::Plan plan;
  plan.Download = m.Files;
  plan.BytesTotal = bytes_total;
  update::State state;
  std::atomic<int> reports{0};
  const double a = bench::Now();
  auto st = update::Apply(std::stop_token{}, src, dir, m, plan, state,
                          [&](const update::Progress&) { reports.fetch_add(1); });
  const double t = bench::Now() - a;
  if (!st) {
    std::fprintf(stderr, "  apply failed: %s\n", st.error().text().c_str());
    return -1;
  }
  if (state.Files.size() != m.Files.size()) {
    std::fprintf(stderr, "  apply recorded %zu of %zu files\n", state.Files.size(), m.Files.size());
    return -1;
  }
  return t;
}

// The figures of one part: every run, the medians with their range, and the
// ratio against the faster curl baseline.
struct Part {
  std::vector<double> one, eight, apply;  // seconds per run
};

std::string Range(const std::vector<double>& v, int64_t bytes) {
  const double med = bench::Median(v);
  const double lo = *std::min_element(v.begin(), v.end());
  const double hi = *std::max_element(v.begin(), v.end());
  return bench::Printf("%.0f ms (min %.0f, max %.0f) = %.0f MB/s", med * 1e3, lo * 1e3, hi * 1e3,
                       bytes / med / 1e6);
}

void Compare(const char* what, const Part& p, int64_t bytes, double goal, const char* flags,
             int cores) {
  const double one = bench::Median(p.one), eight = bench::Median(p.eight);
  const double apply = bench::Median(p.apply);
  const bool eight_wins = eight < one;
  const double base = eight_wins ? eight : one;
  std::printf("  medians on %d cores:\n", cores);
  const std::string one_name = bench::Printf("curl%s, 1 process x 32 transfers:", flags);
  const std::string eight_name = bench::Printf("curl%s, 8 processes x 4 transfers:", flags);
  std::printf("    %-47s %s\n", one_name.c_str(), Range(p.one, bytes).c_str());
  std::printf("    %-47s %s\n", eight_name.c_str(), Range(p.eight, bytes).c_str());
  std::printf("    %-47s %s\n", "apply, 32 workers:", Range(p.apply, bytes).c_str());
  std::printf("  baseline: the faster curl, %s\n",
              eight_wins ? "8 processes x 4 transfers" : "1 process x 32 transfers");
  std::printf("  ratio apply/baseline throughput (%s, %d cores; ours faster >1): %.2fx "
              "(goal >= %.2fx) %s\n",
              what, cores, base / apply, goal, base / apply >= goal ? "MET" : "NOT MET");
  std::printf("    against 1 curl process: %.2fx, against 8 curl processes: %.2fx\n",
              one / apply, eight / apply);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base =
      bench::Flag(argc, argv, "dir", (fs::temp_directory_path() / "quillfen-bench-apply").string());
  const int count = std::stoi(bench::Flag(argc, argv, "objects", "1000"));
  const size_t size = std::stoul(bench::Flag(argc, argv, "size", "1048576"));
  const int runs = std::stoi(bench::Flag(argc, argv, "runs", "3"));

  std::printf("bench_apply: %s\n", bench::MachineLine().c_str());
  std::error_code ec;
  fs::remove_all(base, ec);
  const fs::path root = base / "www";
  const double t0 = bench::Now();
  Objects o = MakeObjects(root, count, size);
  std::printf("%d objects of %zu bytes (%.2f GB; gzip %.2f GB) made in %.1f s\n", count, size,
              o.bytes / 1e9, o.packed / 1e9, bench::Now() - t0);

  // /enc/ serves the ".gz" objects with Content-Encoding gzip, for curl's
  // --compressed baseline.
  const std::string extra = "location /enc/ { alias " + (root / "objects").string() +
                            "/; default_type application/octet-stream;"
                            " add_header Content-Encoding gzip; }";
  testsupport::NginxServer nginx(root, extra);
  if (!nginx.ok()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.error().c_str());
    return 1;
  }
  for (size_t i = 0; i < o.raw.Files.size(); ++i) {
    const std::string& sha = o.raw.Files[i].SHA256;
    o.raw_urls.push_back(nginx.URL("/objects/" + sha.substr(0, 2) + "/" + sha));
    o.gz_urls.push_back(nginx.URL("/enc/" + sha.substr(0, 2) + "/" + sha + ".gz"));
  }
  update::Source src = update::NewSource(nginx.URL("/"), std::string(32, '\0'));
  const long rss_setup = MaxRssKB();

  const int cores = bench::UsableCores();

  // One part: `runs` rounds of the three contenders, the order reversed
  // every other round so that none always runs first.
  auto measure = [&](bool gz) -> Part {
    const auto& files = gz ? o.gz_files : o.raw_files;
    const auto& urls = gz ? o.gz_urls : o.raw_urls;
    const auto& m = gz ? o.gz : o.raw;
    const int64_t total = gz ? o.packed : o.bytes;
    Part p;
    for (int r = 0; r < runs; ++r) {
      double t[3] = {0, 0, 0};
      for (int k = 0; k < 3; ++k) {
        const int which = r % 2 == 0 ? k : 2 - k;
        bench::WarmFiles(files);
        if (which == 0) t[0] = RunCurl(urls, base / "curl-out", gz, 1, 32);
        if (which == 1) t[1] = RunCurl(urls, base / "curl-out", gz, 8, 4);
        if (which == 2) t[2] = RunApply(src, m, base / "install", total);
        if (t[which] < 0) {
          std::fprintf(stderr, "  run %d failed\n", r + 1);
          std::exit(1);
        }
      }
      p.one.push_back(t[0]);
      p.eight.push_back(t[1]);
      p.apply.push_back(t[2]);
      std::printf("  run %d: curl 1x32 %.0f MB/s, curl 8x4 %.0f MB/s, apply %.0f MB/s\n", r + 1,
                  o.bytes / t[0] / 1e6, o.bytes / t[1] / 1e6, o.bytes / t[2] / 1e6);
    }
    return p;
  };

  std::printf("\n[raw objects] apply vs the faster of 1 and 8 curl processes (%d cores)\n", cores);
  const Part raw = measure(false);
  Compare("raw", raw, o.bytes, 1.5, "", cores);

  std::printf("\n[gzip objects] apply vs the faster of 1 and 8 curl --compressed processes "
              "(%d cores)\n",
              cores);
  const Part gz = measure(true);
  Compare("gzip", gz, o.bytes, 2.0, " --compressed", cores);

  // The cost of an unset speed limit: the same apply of the raw objects
  // with no limiter at all (the engine's Sink then skips the call) and with
  // a limiter whose rate is 0, as the launcher and the tool always pass
  // one; alternated round by round.
  if (bench::Flag(argc, argv, "limiter", "1") == "1") {
    std::printf("\n[unset limit] apply of the raw objects: no limiter against an unset one "
                "(%d cores)\n",
                cores);
    std::vector<double> none, unset;
    for (int r = 0; r < runs * 2; ++r) {
      for (int k = 0; k < 2; ++k) {
        const bool with = (r % 2 == 0) == (k == 1);
        update::Source s = src;
        if (with) s.limiter = std::make_shared<update::RateLimiter>();
        bench::WarmFiles(o.raw_files);
        const double t = RunApply(s, o.raw, base / "install", o.bytes);
        if (t < 0) std::exit(1);
        (with ? unset : none).push_back(t);
      }
      std::printf("  round %d: none %.0f MB/s, unset %.0f MB/s\n", r + 1,
                  o.bytes / none.back() / 1e6, o.bytes / unset.back() / 1e6);
    }
    std::printf("    %-47s %s\n", "apply, no limiter:", Range(none, o.bytes).c_str());
    std::printf("    %-47s %s\n", "apply, limiter with no rate:", Range(unset, o.bytes).c_str());
    std::printf("  ratio no-limiter/unset time (1.00: costs nothing; >1 unset faster): %.3fx\n",
                bench::Median(none) / bench::Median(unset));
  }

  // A sanity check that curl really decoded: its output must equal the raw
  // object.
  {
    const std::string sha = o.gz.Files[0].SHA256;
    auto got = common::ReadFile(base / "curl-out" / (sha + ".gz"));
    if (!got || crypto::Sha256Hex(*got) != sha) {
      std::printf("  warning: curl's output of the gzip view is not the decoded object\n");
    }
  }

  const long rss = MaxRssKB();
  std::printf(
      "\n[memory] peak resident set of this process: %.1f MB (after set-up: %.1f MB); "
      "goal < 100 MB %s\n",
      rss / 1024.0, rss_setup / 1024.0, rss / 1024.0 < 100 ? "MET" : "NOT MET");

  fs::remove_all(base, ec);
  return 0;
}
