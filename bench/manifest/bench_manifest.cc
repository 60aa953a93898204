// Benchmark of manifest::Parse on a large signed release list.
//
// Builds a release list of 100,000 entries (nested paths, varied sizes, real
// SHA-256 texts, a share of gzip entries), signs it, writes it to a
// temporary file and measures, in this one run:
//   - Parse (verify + decode + validate) on the bytes in memory, and
//     reading the file plus Parse, best of several runs;
//   - the peak memory growth of reading + Parse, in a fresh child process
//     (VmHWM after resetting it through /proc/self/clear_refs, or
//     ru_maxrss when that is not possible);
//   - the baseline: python3 json.load of the same file, and python3 -c pass
//     for the interpreter's start-up, best of several runs each.
// The main thread does everything; children are waited for before exit.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "crypto/crypto.h"
#include "manifest/decode.h"
#include "manifest/manifest.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

manifest::Manifest BuildManifest(size_t n) {
  std::mt19937_64 rng(42);
  manifest::Manifest m;
  m.Format = 1;
  m.Version = "1.0.8";
  m.Created = "2026-12-21T09:00:00Z";
  m.Notes = "Winter update";
  m.Game = "Tarnwick";
  m.launcher = manifest::Launcher{"1.0.8", 14'500'000, crypto::Sha256Hex("launcher"), true,
                                  6'200'000};
  static const char* kTop[] = {"Data", "System", "Music", "Textures", "Maps", "Sounds", "Fonts",
                               "Scripts"};
  static const char* kExt[] = {".pak", ".dds", ".ogg", ".txt", ".dat", ".lua", ".map", ".ttf"};
  m.Files.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t top = rng() % 8;
    std::string path = std::string(kTop[top]) + "/Region" + std::to_string(rng() % 40) + "/Zone_" +
                       std::to_string(i / 50);
    if (rng() % 3 == 0) path += "/Detail" + std::to_string(rng() % 9);
    path += "/asset_" + std::to_string(i) + kExt[rng() % 8];
    if (m.Dirs.size() < 400 && i % 250 == 0) m.Dirs.push_back(path.substr(0, path.rfind('/')));
    manifest::File f;
    f.Path = std::move(path);
    // Sizes from a few hundred bytes to a few hundred megabytes.
    f.Size = static_cast<int64_t>(std::exp(std::uniform_real_distribution<double>(5, 19)(rng)));
    f.SHA256 = crypto::Sha256Hex(std::to_string(i) + f.Path);
    if (rng() % 5 == 0) {
      f.Gzip = true;
      f.Packed = f.Size / 3 + 1;
    }
    if (rng() % 500 == 0) f.Mode = "keep";
    m.Files.push_back(std::move(f));
  }
  return m;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data;
  in.seekg(0, std::ios::end);
  data.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// A field of /proc/self/status in kB, or -1.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':') {
      return std::strtol(line.c_str() + len + 1, nullptr, 10);
    }
  }
  return -1;
}

struct Peak {
  long with_read_kb = -1;   // growth over reading the file and Parse
  long parse_only_kb = -1;  // growth over Parse alone, the bytes already read
  bool ok = false;
  const char* method = "";
};

// The child's side of MeasurePeak: a fresh process (this program run again
// with --peak), so that no memory freed by earlier work is reused unseen.
// Prints the resident sizes around reading the file and Parse.
int PeakChild(const char* json_path, const char* sig_hex, const char* key_hex) {
  auto reset_peak = [] {
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
  };
  const std::string sig = std::string(sig_hex) + "\n";
  const std::string key = common::HexDecode(key_hex).value_or("");
  bool reset = reset_peak();
  const long base = StatusKb("VmRSS");
  std::string json = ReadFile(json_path);
  const long read_peak = StatusKb("VmHWM");
  reset = reset_peak() && reset;
  const long base2 = StatusKb("VmRSS");
  auto m = manifest::Parse(json, sig, key);
  const long parse_peak = StatusKb("VmHWM");
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%ld %ld %ld %ld %ld %d %d\n", base, read_peak, base2, parse_peak, ru.ru_maxrss,
              m.has_value() ? 1 : 0, reset ? 1 : 0);
  return m.has_value() ? 0 : 1;
}

// Runs read + Parse in a fresh child process and reports its peak memory
// growth.
Peak MeasurePeak(const std::string& json_path, const std::string& sig, const std::string& key) {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return {};
  self[len] = '\0';
  const std::string cmd = std::string("'") + self + "' --peak '" + json_path + "' " +
                          std::string(common::TrimSpace(sig)) + " " + common::HexEncode(key);
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {};
  long base = 0, read_peak = 0, base2 = 0, parse_peak = 0, maxrss = 0;
  int ok = 0, reset = 0;
  const int got = std::fscanf(f, "%ld %ld %ld %ld %ld %d %d", &base, &read_peak, &base2,
                              &parse_peak, &maxrss, &ok, &reset);
  pclose(f);
  Peak p;
  if (got != 7 || !ok) return p;
  p.ok = true;
  if (reset) {
    p.with_read_kb = std::max(read_peak, parse_peak) - base;
    p.parse_only_kb = parse_peak - base2;
    p.method = "VmHWM after clear_refs, fresh process";
  } else {
    p.with_read_kb = maxrss - base;
    p.parse_only_kb = maxrss - base2;
    p.method = "ru_maxrss minus the resident size before, fresh process";
  }
  return p;
}

// Wall time of one run of a command, start to exit.
bool RunTimed(const std::vector<std::string>& argv, double& seconds) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  seconds = Seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&fa);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--peak") == 0) return PeakChild(argv[2], argv[3], argv[4]);
  size_t n = 100000;
  int runs = 9;
  if (argc > 1) n = static_cast<size_t>(std::strtoul(argv[1], nullptr, 10));
  if (argc > 2) runs = std::max(1, std::atoi(argv[2]));

  const auto keys = crypto::Ed25519Generate().value();
  const manifest::Manifest built = BuildManifest(n);
  const std::string json = manifest::Encode(built);
  const std::string sig = common::HexEncode(crypto::Ed25519Sign(keys.seed, json).value()) + "\n";

  char dir_tmpl[] = "/tmp/bench-manifest-XXXXXX";
  if (mkdtemp(dir_tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dir_tmpl;
  const std::string json_path = dir + "/manifest.json";
  {
    std::ofstream out(json_path, std::ios::binary);
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
  }

  // Parse must succeed and give back what was built.
  {
    auto m = manifest::Parse(json, sig, keys.public_key);
    if (!m || m->Files.size() != n || m->Files.back().SHA256 != built.Files.back().SHA256) {
      std::fprintf(stderr, "Parse failed: %s\n", m ? "wrong result" : m.error().text().c_str());
      return 1;
    }
  }

  // `python3` may be a launcher script (pyenv, for one) that adds its own
  // start-up time; run the interpreter it resolves to instead.
  std::string python = "python3";
  if (FILE* f = popen("python3 -c 'import sys; print(sys.executable)' 2>/dev/null", "r")) {
    char buf[4096];
    if (std::fgets(buf, sizeof buf, f) != nullptr) {
      std::string exe = std::string(common::TrimSpace(buf));
      if (!exe.empty()) python = exe;
    }
    pclose(f);
  }

  // Each round times every contender once, so that a machine busy with
  // other work slows all of them alike; each figure is the best round.
  const std::string raw_sig = *common::HexDecode(common::TrimSpace(sig));
  const manifest::Manifest decoded = *manifest::internal::Decode(json);
  size_t sink = 0;
  double t_parse = 1e30, t_read_parse = 1e30, t_verify = 1e30, t_decode = 1e30, t_validate = 1e30;
  double t_py = 1e30, t_py_pass = 1e30;
  bool py_ok = true;
  auto time_once = [](double& best, auto&& f) {
    const auto start = Clock::now();
    f();
    best = std::min(best, Seconds(Clock::now() - start));
  };
  for (int i = 0; i < runs; ++i) {
    time_once(t_parse, [&] { sink += manifest::Parse(json, sig, keys.public_key)->Files.size(); });
    time_once(t_read_parse, [&] {
      std::string data = ReadFile(json_path);
      sink += manifest::Parse(data, sig, keys.public_key)->Files.size();
    });
    time_once(t_verify, [&] { sink += crypto::Ed25519Verify(keys.public_key, json, raw_sig); });
    time_once(t_decode, [&] { sink += manifest::internal::Decode(json)->Files.size(); });
    time_once(t_validate, [&] { sink += decoded.Validate().has_value(); });
    double s;
    py_ok &= RunTimed({python, "-c", "import json,sys; json.load(open(sys.argv[1]))", json_path},
                      s);
    t_py = std::min(t_py, s);
    py_ok &= RunTimed({python, "-c", "pass"}, s);
    t_py_pass = std::min(t_py_pass, s);
  }

  const Peak peak = MeasurePeak(json_path, sig, keys.public_key);

  std::remove(json_path.c_str());
  rmdir(dir.c_str());

  cpu_set_t set;
  CPU_ZERO(&set);
  const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
  const double mb = static_cast<double>(json.size()) / 1e6;

  std::printf("release list: %zu entries, JSON %zu bytes (%.1f MB)\n", n, json.size(), mb);
  std::printf("cores: %u online, %d usable by this process\n", std::thread::hardware_concurrency(),
              usable);
  std::printf("best of %d rounds (each round runs every contender once):\n", runs);
  std::printf("  Parse (verify + decode + validate), bytes in memory: %8.1f ms  (%.0f MB/s)\n",
              t_parse * 1e3, mb / t_parse);
  std::printf("    of which verify %.1f ms, decode %.1f ms, validate %.1f ms\n", t_verify * 1e3,
              t_decode * 1e3, t_validate * 1e3);
  std::printf("  read file + Parse:                                   %8.1f ms\n",
              t_read_parse * 1e3);
  if (py_ok) {
    const double net = t_py - t_py_pass;
    std::printf("  baseline %s:\n", python.c_str());
    std::printf("  json.load of the file (whole process):               %8.1f ms\n", t_py * 1e3);
    std::printf("  -c pass (start-up only):                             %8.1f ms\n",
                t_py_pass * 1e3);
    std::printf("  json.load net of start-up:                           %8.1f ms\n", net * 1e3);
    std::printf("ratio, baseline / ours (higher is better; goal >= 2):\n");
    std::printf("  raw baseline / (read + Parse):  %.2fx\n", t_py / t_read_parse);
    std::printf("  net baseline / (read + Parse):  %.2fx\n", net / t_read_parse);
    std::printf("  net baseline / Parse:           %.2fx\n", net / t_parse);
  } else {
    std::printf("  baseline: python3 could not be run\n");
  }
  if (peak.ok) {
    std::printf("peak memory growth (%s; goal < 4x the JSON size):\n", peak.method);
    std::printf("  read + Parse:  %.1f MB = %.2fx the JSON size (includes the read buffer)\n",
                peak.with_read_kb / 1024.0, peak.with_read_kb * 1024.0 / json.size());
    std::printf("  Parse alone:   %.1f MB = %.2fx the JSON size\n", peak.parse_only_kb / 1024.0,
                peak.parse_only_kb * 1024.0 / json.size());
  } else {
    std::printf("peak memory: the measuring child failed\n");
  }
  return sink == 0 ? 1 : 0;
}
