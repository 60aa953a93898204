// Benchmark of the HTTP client against nginx on loopback, run by hand (not
// part of the test suite):
//
//   net_bench [large_files=64] [large_mib=4] [small_files=2000]
//
// Prints throughput for large objects and request rate for small ones with
// 32 transfers at once, each as a ratio to `curl --parallel --parallel-max
// 32` fetching the same URLs in the same run, and the time from a stop
// request to Get's return for transfers stalled before the headers and in
// mid-body.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "testsupport/fault_server.h"
#include "testsupport/nginx.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes large and small files to a temporary directory, serves them with nginx, and times the
// same URL list through net::Client and through the curl tool. One client serves both comparisons,
// so connections it keeps from one pass can be reused in the next. The cancellation runs use a
// separate client and a fault server that holds the answer back, and time how long Get takes to
// return once stop is requested. A negative time stands for a failed pass.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fetches every URL with 32 worker threads; returns seconds taken, or -1.
double OurClient(net::Client& client, const std::vector<std::string>& urls, int64_t* bytes) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> total{0};
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  {
    // The vector's scope ends before the total and the clock are read. Each jthread joins in its
    // destructor, so by then every worker has finished.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 32; ++w) {
      workers.emplace_back([&] {
        // The atomic increment hands each index to one worker, so no URL is fetched twice. A
        // worker leaves on the first index past the end.
        for (size_t i; (i = next++) < urls.size();) {
          int64_t got = 0;
          auto s = client.Get(
              {}, urls[i],
              [](const net::ResponseHead& h) -> common::Status {
                if (h.status != 200) return common::Fail("status " + h.status_text);
                return {};
              },
              [&](std::string_view chunk) -> common::Status {
                got += static_cast<int64_t>(chunk.size());
                return {};
              });
          if (!s) {
            fprintf(stderr, "%s\n", s.error().text().c_str());
            // A failure only marks the pass: the workers go on with the remaining URLs, and the
            // caller gets -1 at the end.
            failed = true;
          }
          total += got;
        }
      });
    }
  }
  *bytes = total;
  return failed ? -1 : Seconds(Clock::now() - start);
}

// The URLs go through a config file, which keeps thousands of them off the command line. Each
// needs its own output line, or its body would go to stdout. The measured time includes starting
// the curl process but not writing this file.
double CurlTool(const std::vector<std::string>& urls, const std::filesystem::path& dir) {
  std::ofstream config(dir / "curl.conf");
  for (const auto& u : urls) config << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
  // Closing flushes the list to disk before curl opens it.
  config.close();
  auto start = Clock::now();
  auto r =
      testsupport::RunCommand({"curl", "--silent", "--show-error", "--fail", "--parallel",
                               "--parallel-max", "32", "--config", (dir / "curl.conf").string()});
  if (r.exit_code != 0) {
    fprintf(stderr, "curl failed (%d): %s\n", r.exit_code, r.err.c_str());
    return -1;
  }
  return Seconds(Clock::now() - start);
}

void Compare(const char* name, net::Client& client, const std::vector<std::string>& urls,
             const std::filesystem::path& dir) {
  // One warm-up pass of each, then the better of three timed passes.
  int64_t bytes = 0;
  OurClient(client, urls, &bytes);
  CurlTool(urls, dir);
  double ours = 1e9, curl = 1e9;
  for (int i = 0; i < 3; ++i) {
    double o = OurClient(client, urls, &bytes);
    double c = CurlTool(urls, dir);
    // One failed pass drops the whole comparison: no result line is printed for it.
    if (o < 0 || c < 0) return;
    ours = std::min(ours, o);
    curl = std::min(curl, c);
  }
  // The last figure is above 1 when this client is faster: 0.60 s for curl against 0.50 s here
  // gives 1.20. The byte count comes from the last pass alone.
  printf(
      "%-22s %6zu requests %8.1f MiB | ours %7.3f s (%8.1f MiB/s, %8.0f req/s) | curl %7.3f s | "
      "curl time / ours = %.2f\n",
      name, urls.size(), bytes / 1048576.0, ours, bytes / 1048576.0 / ours, urls.size() / ours,
      curl, curl / ours);
}

// Takes 20 samples with one client and one server, cancelling a held-up transfer each time.
void CancelLatency(const char* name, const testsupport::Fault& fault) {
  testsupport::FaultServer server;
  server.Put("/f", std::string(1 << 20, 'x'));
  server.AddFault("/f", fault);
  auto client = net::NewClient();
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    std::stop_source stop;
    // Atomic because the body handler adds to it on the async thread while this thread polls it.
    std::atomic<int64_t> got{0};
    auto run = std::async(std::launch::async, [&] {
      return client->Get(stop.get_token(), server.URL("/f"), nullptr, [&](std::string_view c) {
        got += static_cast<int64_t>(c.size());
        return common::Ok();
      });
    });
    // The server is shared by all the runs, so the awaited request count grows with i: the third
    // run (i = 2) waits for 3.
    server.WaitForRequests("/f", i + 1, std::chrono::seconds(10));
    // For a mid-body stall, the stop must not come before the client has received the bytes sent
    // ahead of it.
    if (fault.stall_after) {
      while (got < *fault.stall_after) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Gives the transfer time to settle into waiting, so that the stop request has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto asked = Clock::now();
    stop.request_stop();
    auto s = run.get();
    ms.push_back(Seconds(Clock::now() - asked) * 1000);
    // A result other than a cancellation is reported, but its time stays among the samples.
    if (s || !s.error().is_cancelled()) fprintf(stderr, "unexpected result\n");
  }
  std::sort(ms.begin(), ms.end());
  // With 20 sorted samples the median printed is ms[10], the upper of the two middle values.
  printf("cancel %-16s median %.2f ms, max %.2f ms (20 runs)\n", name, ms[ms.size() / 2],
         ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int large_files = argc > 1 ? atoi(argv[1]) : 64;
  int large_mib = argc > 2 ? atoi(argv[2]) : 4;
  int small_files = argc > 3 ? atoi(argv[3]) : 2000;
  // Declared before nginx, so it is destroyed after the server that reads from it.
  testsupport::TempDir dir;
  std::string block(1 << 20, '\0');
  // As 131 is odd, each run of 256 bytes holds every byte value once, and then the pattern
  // repeats.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  std::vector<std::string> large, small;
  for (int i = 0; i < large_files; ++i) {
    std::ofstream out(dir / ("large-" + std::to_string(i)), std::ios::binary);
    for (int m = 0; m < large_mib; ++m) out << block;
  }
  for (int i = 0; i < small_files; ++i) {
    std::ofstream out(dir / ("small-" + std::to_string(i)), std::ios::binary);
    // With the defaults a small pass moves 2000 x 16 KiB, about 31 MiB, against 256 MiB for a
    // large one, so request overhead weighs far more here.
    out << block.substr(0, 16384);
  }
  testsupport::NginxServer nginx(dir.path());
  if (!nginx.ok()) {
    fprintf(stderr, "%s\n", nginx.error().c_str());
    return 1;
  }
  for (int i = 0; i < large_files; ++i) large.push_back(nginx.URL("/large-" + std::to_string(i)));
  for (int i = 0; i < small_files; ++i) small.push_back(nginx.URL("/small-" + std::to_string(i)));
  auto client = net::NewClient();
  Compare("large objects", *client, large, dir.path());
  Compare("small objects (16 KiB)", *client, small, dir.path());
  CancelLatency("before headers", testsupport::Fault::StallHeadersUntilReleased());
  CancelLatency("mid-body", testsupport::Fault::StallBodyUntilReleased(300000));
  return 0;
}
