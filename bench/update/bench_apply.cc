// bench_apply: the download and apply step against curl, both fetching the
// same objects from nginx on 127.0.0.1 in the same run.
//
//  1. Raw objects: Apply (download, SHA-256, write, rename into place) vs
//     `curl --parallel --parallel-max 32 -O` of the same objects to disk
//     (goal: at least 1.5 times curl's throughput).
//  2. Gzip objects: Apply inflating ".gz" objects vs
//     `curl --compressed --parallel --parallel-max 32 -O` of the same objects
//     served with Content-Encoding gzip (the same inflate work, no hash)
//     (goal: at least 2 times curl's throughput).
//  3. The peak memory of this process (ru_maxrss), which runs the applies
//     (goal: under 100 MB). curl runs as a child and is not counted.
//
// The objects are warmed in the page cache right before each measured run.
// Throughput is counted in installed (uncompressed) bytes.
//
//   bench_apply [--dir=PATH] [--objects=1000] [--size=1048576] [--runs=3]
#include <sys/resource.h>
#include <zlib.h>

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

namespace fs = std::filesystem;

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

// One curl run over `urls` into a fresh folder; returns seconds or -1.
double RunCurl(const std::vector<std::string>& urls, const fs::path& out, bool compressed) {
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);
  const fs::path cfg = out.string() + ".curlrc";
  {
    std::ofstream f(cfg);
    for (const auto& u : urls) f << "url = \"" << u << "\"\n";
  }
  std::string cmd =
      "curl -s -S -f --no-progress-meter --parallel --parallel-max 32 --remote-name-all "
      "--output-dir '" +
      out.string() + "' -K '" + cfg.string() + "'";
  if (compressed) cmd += " --compressed";
  const double a = bench::Now();
  const int rc = bench::Shell(cmd);
  const double t = bench::Now() - a;
  fs::remove(cfg, ec);
  return rc == 0 ? t : -1;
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

void Compare(const char* what, const std::vector<double>& base, const std::vector<double>& ours,
             int64_t bytes, double goal, const char* base_name) {
  const double b = bench::Median(base), c = bench::Median(ours);
  std::printf("  median: %s %.0f ms (%.0f MB/s), apply %.0f ms (%.0f MB/s)\n", base_name, b * 1e3,
              bytes / b / 1e6, c * 1e3, bytes / c / 1e6);
  std::printf("  ratio apply/%s throughput (%s): %.2fx (goal >= %.2fx) %s\n", base_name, what,
              b / c, goal, b / c >= goal ? "MET" : "NOT MET");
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

  std::printf("\n[raw objects] apply vs curl --parallel --parallel-max 32 -O\n");
  std::vector<double> curl_raw, apply_raw;
  for (int r = 0; r < runs; ++r) {
    bench::WarmFiles(o.raw_files);
    double c = RunCurl(o.raw_urls, base / "curl-out", false);
    bench::WarmFiles(o.raw_files);
    double a = RunApply(src, o.raw, base / "install", o.bytes);
    if (c < 0 || a < 0) return 1;
    curl_raw.push_back(c);
    apply_raw.push_back(a);
    std::printf("  run %d: curl %.0f MB/s, apply %.0f MB/s\n", r + 1, o.bytes / c / 1e6,
                o.bytes / a / 1e6);
  }
  Compare("raw", curl_raw, apply_raw, o.bytes, 1.5, "curl");

  std::printf("\n[gzip objects] apply vs curl --compressed --parallel --parallel-max 32 -O\n");
  std::vector<double> curl_gz, apply_gz;
  for (int r = 0; r < runs; ++r) {
    bench::WarmFiles(o.gz_files);
    double c = RunCurl(o.gz_urls, base / "curl-out", true);
    bench::WarmFiles(o.gz_files);
    double a = RunApply(src, o.gz, base / "install", o.packed);
    if (c < 0 || a < 0) return 1;
    curl_gz.push_back(c);
    apply_gz.push_back(a);
    std::printf("  run %d: curl --compressed %.0f MB/s, apply %.0f MB/s\n", r + 1,
                o.bytes / c / 1e6, o.bytes / a / 1e6);
  }
  Compare("gzip", curl_gz, apply_gz, o.bytes, 2.0, "curl --compressed");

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
