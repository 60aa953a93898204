// Benchmark of manifest::Parse on a large signed release list.
//
// Builds a release list of 100,000 entries (nested paths, varied sizes, real
// SHA-256 texts, a share of gzip entries), signs it, writes it to a
// temporary file and measures, in this one run:
//   - Parse (verify + decode + validate) on the bytes in memory, its three
//     steps alone, and reading the file plus Parse;
//   - reading the file plus Parse in a fresh child process (this program run
//     again with --time), timed inside the child;
//   - the baseline: python3 json.load of the same file, and python3 with
//     `import json` alone for the interpreter's start;
//   - the peak memory growth of reading + Parse, in a fresh child process
//     (VmHWM after resetting it through /proc/self/clear_refs, or
//     ru_maxrss when that is not possible).
// Every round times each contender once, and the order turns by one place
// each round, so that every contender runs first (on a heap another has
// just freed, or fresh) as often as the others. Each figure is the median of
// the rounds, shown with its minimum and maximum.
//
// The headline ratio: python3 json.load net of its start with `import json`,
// divided by reading the file plus Parse (ours faster >1).
//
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

#include "common/files.h"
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

// The file read as the engine reads the release list's copy in the data
// folder (common::ReadFile).
std::string ReadFile(const std::string& path) { return common::ReadFile(path).value_or(""); }

// The child's side of the fresh-process timing: reads the file and Parses
// it once, and prints the seconds that took.
int TimeChild(const char* json_path, const char* sig_hex, const char* key_hex) {
  const std::string sig = std::string(sig_hex) + "\n";
  const std::string key = common::HexDecode(key_hex).value_or("");
  const auto start = Clock::now();
  std::string json = ReadFile(json_path);
  auto m = manifest::Parse(json, sig, key);
  const double t = Seconds(Clock::now() - start);
  std::printf("%.9f %d\n", t, m.has_value() ? 1 : 0);
  return m.has_value() ? 0 : 1;
}

// This program's own path, or "".
std::string SelfPath() {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return "";
  self[len] = '\0';
  return self;
}

// Runs read + Parse in a fresh child process; returns its seconds, or -1.
double TimeFresh(const std::string& json_path, const std::string& sig, const std::string& key) {
  const std::string cmd = "'" + SelfPath() + "' --time '" + json_path + "' " +
                          std::string(common::TrimSpace(sig)) + " " + common::HexEncode(key);
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  double t = -1;
  int ok = 0;
  const int got = std::fscanf(f, "%lf %d", &t, &ok);
  pclose(f);
  return got == 2 && ok ? t : -1;
}

// The median of the values, and their minimum and maximum.
struct Stat {
  double med = 0, lo = 0, hi = 0;
};
Stat Summary(std::vector<double> v) {
  Stat st;
  if (v.empty()) return st;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  st.med = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  st.lo = v.front();
  st.hi = v.back();
  return st;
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
  const std::string self = SelfPath();
  if (self.empty()) return {};
  const std::string cmd = "'" + self + "' --peak '" + json_path + "' " +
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
  if (argc == 5 && std::strcmp(argv[1], "--time") == 0) return TimeChild(argv[2], argv[3], argv[4]);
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
  // other work slows all of them alike, and the order turns by one place
  // each round, so that none always runs right after the same neighbour.
  const std::string raw_sig = *common::HexDecode(common::TrimSpace(sig));
  const manifest::Manifest decoded = *manifest::internal::Decode(json);
  size_t sink = 0;
  enum { kParse, kReadParse, kVerify, kDecode, kValidate, kFresh, kPy, kPyStart, kCount };
  std::vector<double> t[kCount];
  bool py_ok = true, fresh_ok = true;
  auto time_once = [](std::vector<double>& v, auto&& f) {
    const auto start = Clock::now();
    f();
    v.push_back(Seconds(Clock::now() - start));
  };
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < kCount; ++k) {
      switch ((i + k) % kCount) {
        case kParse:
          time_once(t[kParse],
                    [&] { sink += manifest::Parse(json, sig, keys.public_key)->Files.size(); });
          break;
        case kReadParse:
          time_once(t[kReadParse], [&] {
            std::string data = ReadFile(json_path);
            sink += manifest::Parse(data, sig, keys.public_key)->Files.size();
          });
          break;
        case kVerify:
          time_once(t[kVerify],
                    [&] { sink += crypto::Ed25519Verify(keys.public_key, json, raw_sig); });
          break;
        case kDecode:
          time_once(t[kDecode], [&] { sink += manifest::internal::Decode(json)->Files.size(); });
          break;
        case kValidate:
          time_once(t[kValidate], [&] { sink += decoded.Validate().has_value(); });
          break;
        case kFresh: {
          const double f = TimeFresh(json_path, sig, keys.public_key);
          fresh_ok &= f >= 0;
          t[kFresh].push_back(f);
          break;
        }
        case kPy: {
          double sec = 0;
          py_ok &= RunTimed(
              {python, "-c", "import json,sys; json.load(open(sys.argv[1]))", json_path}, sec);
          t[kPy].push_back(sec);
          break;
        }
        case kPyStart: {
          double sec = 0;
          py_ok &= RunTimed({python, "-c", "import json,sys", json_path}, sec);
          t[kPyStart].push_back(sec);
          break;
        }
      }
    }
  }

  const Peak peak = MeasurePeak(json_path, sig, keys.public_key);

  std::remove(json_path.c_str());
  rmdir(dir.c_str());

  cpu_set_t set;
  CPU_ZERO(&set);
  const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
  const double mb = static_cast<double>(json.size()) / 1e6;

  auto ms = [](const Stat& st) {
    return common::Printf("%8.1f ms (min %.1f, max %.1f)", st.med * 1e3, st.lo * 1e3,
                          st.hi * 1e3);
  };
  const Stat parse = Summary(t[kParse]), read_parse = Summary(t[kReadParse]);
  const Stat fresh = Summary(t[kFresh]);
  std::printf("release list: %zu entries, JSON %zu bytes (%.1f MB)\n", n, json.size(), mb);
  std::printf("cores: %u online, %d usable by this process\n", std::thread::hardware_concurrency(),
              usable);
  std::printf("medians of %d rounds (each round runs every contender once, the order turning "
              "by one each round):\n",
              runs);
  std::printf("  Parse (verify + decode + validate), bytes in memory: %s  (%.0f MB/s)\n",
              ms(parse).c_str(), mb / parse.med);
  std::printf("    verify alone                                     %s\n",
              ms(Summary(t[kVerify])).c_str());
  std::printf("    decode alone                                     %s\n",
              ms(Summary(t[kDecode])).c_str());
  std::printf("    validate alone                                   %s\n",
              ms(Summary(t[kValidate])).c_str());
  std::printf("  read file + Parse:                                   %s\n",
              ms(read_parse).c_str());
  if (fresh_ok) {
    std::printf("  read file + Parse in a fresh process:                %s\n", ms(fresh).c_str());
  } else {
    std::printf("  read file + Parse in a fresh process: the child failed\n");
  }
  if (py_ok) {
    // Per round: the baseline net of its start, over ours of the same round.
    std::vector<double> net, per_round, per_round_fresh;
    for (int i = 0; i < runs; ++i) {
      net.push_back(t[kPy][i] - t[kPyStart][i]);
      per_round.push_back(net.back() / t[kReadParse][i]);
      if (fresh_ok) per_round_fresh.push_back(net.back() / t[kFresh][i]);
    }
    const Stat py = Summary(t[kPy]), start = Summary(t[kPyStart]), py_net = Summary(net);
    std::printf("  baseline %s:\n", python.c_str());
    std::printf("  json.load of the file (whole process):               %s\n", ms(py).c_str());
    std::printf("  start with import json only (whole process):         %s\n",
                ms(start).c_str());
    std::printf("  json.load net of the start (per round):              %s\n",
                ms(py_net).c_str());
    const Stat r = Summary(per_round);
    std::printf("ratios, baseline / ours (ours faster >1):\n");
    std::printf("  net baseline / Parse:                                %.2fx\n",
                py_net.med / parse.med);
    if (fresh_ok) {
      const Stat rf = Summary(per_round_fresh);
      std::printf("  net baseline / (read + Parse in a fresh process):    %.2fx (rounds %.2f-%.2f)\n",
                  py_net.med / fresh.med, rf.lo, rf.hi);
    }
    const double headline = py_net.med / read_parse.med;
    std::printf("headline, %d cores: python3 json.load net of its start / (read + Parse): "
                "%.2fx (rounds %.2f-%.2f); goal >= 3: %s\n",
                usable, headline, r.lo, r.hi, headline >= 3 ? "MET" : "NOT MET");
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
