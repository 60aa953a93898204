// The live progress line of the release commands.
#include "tools/tool_progress.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "tools/tool_cli.h"

namespace tool {

bool ProgressLine::Live() { return ::isatty(2) == 1; }

ProgressLine::ProgressLine(std::string label, std::string unit, int64_t files_total,
                           int64_t bytes_total)
    : label_(std::move(label)),
      unit_(std::move(unit)),
      files_total_(files_total),
      bytes_total_(bytes_total),
      start_(std::chrono::steady_clock::now()),
      live_(Live()) {
  if (!live_) return;
  reporter_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    while (!cv.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; })) {
      if (stop.stop_requested()) break;
      Draw(false);
    }
  });
}

void ProgressLine::Draw(bool final) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  int64_t b = bytes.load();
  std::string rate = secs > 0.2 ? ", " + HumanBytes(static_cast<double>(b) / secs) + "/s" : "";
  std::fprintf(stderr, "\r\x1b[K%s: %lld/%lld %s, %s of %s%s%s", label_.c_str(),
               static_cast<long long>(files.load()), static_cast<long long>(files_total_),
               unit_.c_str(), HumanBytes(static_cast<double>(b)).c_str(),
               HumanBytes(static_cast<double>(bytes_total_)).c_str(), rate.c_str(),
               final ? "\n" : "");
  std::fflush(stderr);
}

void ProgressLine::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!live_) return;
  reporter_.request_stop();
  if (reporter_.joinable()) reporter_.join();
  Draw(true);
}

}  // namespace tool
