// bench_limit: the shared download speed limit of the apply step against
// nginx on loopback. 32 objects are downloaded by the engine's 32 workers
// under a limit for a fixed time; the achieved rate (bytes the engine
// received, counted per transfer by a wrapper around the HTTP client) is
// compared with the limit, and the spread between the transfers shows
// whether they share it fairly. Then two more phases change the limit while
// the run goes on, either on the limiter itself or, with --change=setting,
// the way a user changes it: by writing the install folder's kept setting,
// which the run's SpeedSettingWatcher follows. Run by hand; see README.md.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "common/files.h"
#include "crypto/crypto.h"
#include "manifest/manifest.h"
#include "net/http.h"
#include "testsupport/nginx.h"
#include "testsupport/temp_dir.h"
#include "update/apply.h"
#include "update/check.h"
#include "update/rate_limit.h"
#include "update/source.h"
#include "update/speed_setting.h"
#include "update/state.h"

namespace {

namespace fs = std::filesystem;

// Counts the body bytes delivered to the engine, per request.
class CountingClient final : public net::Client {
 public:
  explicit CountingClient(std::shared_ptr<net::Client> inner) : inner_(std::move(inner)) {}

  common::Status Get(std::stop_token stop, const std::string& url, const net::HeadHandler& head,
                     const net::BodyHandler& body) override {
    std::atomic<int64_t>* slot;
    {
      std::lock_guard lock(mu_);
      counts_.push_back(std::make_unique<std::atomic<int64_t>>(0));
      slot = counts_.back().get();
    }
    return inner_->Get(stop, url, head, [&](std::string_view chunk) {
      common::Status st = body(chunk);
      // Counted once the engine has taken the chunk (after the limit's wait).
      slot->fetch_add(static_cast<int64_t>(chunk.size()));
      return st;
    });
  }

  std::vector<int64_t> Counts() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (auto& c : counts_) out.push_back(c->load());
    return out;
  }
  int64_t Total() {
    int64_t t = 0;
    for (int64_t c : Counts()) t += c;
    return t;
  }

 private:
  std::shared_ptr<net::Client> inner_;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::atomic<int64_t>>> counts_;
};

struct Phase {
  int64_t limit;
  double seconds;
};

}  // namespace

// What an unset limiter costs a transfer: Acquire of a 16 KiB chunk (the
// HTTP client's usual piece) on a limiter without a rate, from 32 threads at
// once as the workers call it, against the same loop without the call.
int AcquireCost() {
  constexpr int kThreads = 32;
  constexpr int64_t kCalls = 200'000'000;
  update::RateLimiter unset;
  std::atomic<int64_t> sink{0};
  auto run = [&](bool call) {
    const double t0 = bench::Now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, call] {
        int64_t ok = 0;
        for (int64_t i = 0; i < kCalls / kThreads; ++i) {
          ok += call ? unset.Acquire(std::stop_token{}, 16384) : (i & 1);
        }
        sink.fetch_add(ok);
      });
    }
    for (auto& t : threads) t.join();
    return bench::Now() - t0;
  };
  const double without = run(false), with = run(true);
  std::printf("unset limiter: %lld Acquire calls of 16 KiB from %d threads in %.3f s (loop alone "
              "%.3f s): %.2f ns a call of thread time, %.1f ms for the 64,000 chunks of 1 GiB\n",
              static_cast<long long>(kCalls), kThreads, with, without,
              (with - without) * 1e9 * std::min(kThreads, bench::UsableCores()) / kCalls,
              (with - without) * std::min(kThreads, bench::UsableCores()) / kCalls * 65536 * 1e3);
  return sink.load() > 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (bench::Flag(argc, argv, "acquire-cost", "0") == "1") {
    std::printf("%s\n", bench::MachineLine().c_str());
    return AcquireCost();
  }
  const double limit_mb = std::stod(bench::Flag(argc, argv, "limit", "5"));
  const double seconds = std::stod(bench::Flag(argc, argv, "seconds", "20"));
  const int64_t object_size = std::stoll(bench::Flag(argc, argv, "size", "67108864"));
  const double after = std::stod(bench::Flag(argc, argv, "after", std::to_string(seconds / 4)));
  const std::string change = bench::Flag(argc, argv, "change", "direct");
  if (change != "direct" && change != "setting") {
    std::fprintf(stderr, "--change is direct or setting\n");
    return 2;
  }
  const int64_t limit = static_cast<int64_t>(limit_mb * 1024 * 1024);
  std::printf("%s\n", bench::MachineLine().c_str());
  std::printf("limit %.2f MiB/s (%lld bytes/s), %d objects of %lld bytes, %.0f s, then %.0f s "
              "at twice the limit and %.0f s back, changed %s\n",
              limit_mb, static_cast<long long>(limit), 32, static_cast<long long>(object_size),
              seconds, after, after,
              change == "setting" ? "through the kept setting" : "on the limiter");

  testsupport::TempDir work;
  const fs::path www = work.path() / "www";
  manifest::Manifest m;
  m.Format = 1;
  m.Version = "bench";
  m.Game = "Tarnwick";
  update::Plan plan;
  std::string content(static_cast<size_t>(object_size), '\0');
  for (int i = 0; i < 32; ++i) {
    bench::FillContent(content, 1000 + static_cast<uint64_t>(i), false);
    manifest::File f;
    f.Path = "data/big" + std::to_string(i) + ".bin";
    f.Size = object_size;
    f.SHA256 = crypto::Sha256Hex(content);
    const fs::path obj = www / "game" / manifest::ObjectName(f.SHA256, false);
    fs::create_directories(obj.parent_path());
    if (!common::WriteFile(obj, content)) return 1;
    m.Files.push_back(f);
    plan.Download.push_back(f);
    plan.BytesTotal += f.Size;
  }
  content.clear();
  content.shrink_to_fit();
  testsupport::NginxServer nginx(www);
  if (!nginx.ok()) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().c_str());
    return 1;
  }

  // Phase 1: the limit for `seconds`. Phase 2: the limit doubled, then
  // halved again, each for `after` seconds, in the same run.
  const std::vector<Phase> phases = {{limit, seconds}, {limit * 2, after}, {limit, after}};
  auto src = update::NewSource(nginx.URL("/game"), std::string(32, '\0'));
  auto counting = std::make_shared<CountingClient>(src.Client);
  src.Client = counting;
  src.limiter = std::make_shared<update::RateLimiter>(phases[0].limit);
  const fs::path inst = work.path() / "inst";
  fs::create_directories(inst);
  std::optional<update::SpeedSettingWatcher> watcher;
  if (change == "setting") {
    if (!update::SaveSpeedLimit(inst, phases[0].limit)) return 1;
    watcher.emplace(inst, src.limiter);
  }
  update::State state;
  std::stop_source stop;
  std::thread run([&] {
    (void)update::Apply(stop.get_token(), src, inst, m, plan, state, nullptr);
  });

  // Measured from the first byte, so the start of the connections counts.
  while (counting->Total() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool all_met = true;
  for (size_t i = 0; i < phases.size(); ++i) {
    const Phase& ph = phases[i];
    const double t0 = bench::Now();
    const int64_t b0 = counting->Total();
    const std::vector<int64_t> c0 = counting->Counts();
    if (i > 0 && change == "direct") src.limiter->SetRate(ph.limit);
    if (i > 0 && change == "setting") {
      // Measured from the write: the time the run takes to notice counts.
      if (!update::SaveSpeedLimit(inst, ph.limit)) std::exit(1);
      while (src.limiter->rate() != ph.limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::printf("  the run took the new setting after %.0f ms\n", (bench::Now() - t0) * 1e3);
    }
    std::this_thread::sleep_until(
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(ph.seconds - (bench::Now() - t0))));
    const double t1 = bench::Now();
    const std::vector<int64_t> c1 = counting->Counts();
    const int64_t b1 = counting->Total();
    const double rate = static_cast<double>(b1 - b0) / (t1 - t0);
    const double ratio = rate / static_cast<double>(ph.limit);
    // Fairness: each transfer's share of the phase's bytes.
    int64_t lo = INT64_MAX, hi = 0;
    int transfers = 0;
    for (size_t k = 0; k < c1.size(); ++k) {
      const int64_t d = c1[k] - (k < c0.size() ? c0[k] : 0);
      if (d <= 0) continue;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
      ++transfers;
    }
    const double mean = static_cast<double>(b1 - b0) / std::max(1, transfers);
    const bool met = ratio > 0.95 && ratio < 1.05;
    all_met = all_met && met;
    std::printf(
        "phase %zu: limit %8.3f MiB/s, achieved %8.3f MiB/s over %5.2f s: ratio %.4f (%s); "
        "%d transfers, each %.1f%%..%.1f%% of the mean\n",
        i + 1, static_cast<double>(ph.limit) / 1048576, rate / 1048576, t1 - t0, ratio,
        met ? "within 5%" : "NOT within 5%", transfers,
        100.0 * static_cast<double>(lo) / mean, 100.0 * static_cast<double>(hi) / mean);
  }
  stop.request_stop();
  run.join();
  std::printf("goal (every phase within 5%% of its limit): %s\n", all_met ? "met" : "NOT met");
  return 0;
}
