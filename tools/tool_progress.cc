// The live progress lines of the release commands.
#include "tools/tool_progress.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "common/strings.h"
#include "tools/platform.h"
#include "tools/signals.h"
#include "tools/tool_cli.h"

namespace tool {

std::string FitProgressLine(const std::string& head, const std::vector<ProgressField>& fields,
                            size_t room) {
  auto join = [&](bool shorter, int min_rank) {
    std::string line = head;
    bool first = true;
    for (const ProgressField& f : fields) {
      if (f.rank < min_rank) continue;
      line += first ? ": " : ", ";
      first = false;
      line += shorter && !f.short_text.empty() ? f.short_text : f.text;
    }
    return line;
  };
  std::string line = join(false, INT_MIN);
  if (line.size() <= room) return line;
  // The ranks present, lowest first: each step drops the lowest left.
  std::vector<int> ranks;
  for (const ProgressField& f : fields) ranks.push_back(f.rank);
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  for (size_t dropped = 0; dropped <= ranks.size(); ++dropped) {
    const int min_rank = dropped < ranks.size() ? ranks[dropped] : INT_MAX;
    line = join(true, min_rank);
    if (line.size() <= room) return line;
  }
  return head.substr(0, room);
}

std::string ShortAmounts(const std::string& done, const std::string& total) {
  const size_t a = done.rfind(' '), b = total.rfind(' ');
  if (a != std::string::npos && b != std::string::npos && done.substr(a) == total.substr(b)) {
    return done.substr(0, a) + "/" + total;
  }
  return done + "/" + total;
}

size_t TerminalColumns() {
  if (size_t width = TerminalWidth(); width > 0) return width;
  if (const char* env = std::getenv("COLUMNS")) {
    long n = std::strtol(env, nullptr, 10);
    if (n > 0 && n < 10000) return static_cast<size_t>(n);
  }
  return 80;
}

size_t LiveRoom(size_t columns) { return columns > 3 ? columns - 3 : 1; }

std::string Percent(int64_t done, int64_t total) {
  if (total <= 0) return "";
  if (done < 0) done = 0;
  if (done > total) done = total;
  const long long pct =
      static_cast<long long>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
  return common::Printf(" %lld%%", pct > 100 ? 100LL : pct);
}

bool ProgressLine::Live() { return StderrIsTerminal(); }

ProgressLine::ProgressLine(std::string label, std::string unit, int64_t files_total,
                           int64_t bytes_total)
    : label_(std::move(label)),
      unit_(std::move(unit)),
      files_total_(files_total),
      bytes_total_(bytes_total),
      start_(std::chrono::steady_clock::now()),
      live_(Live()) {
  if (!live_) return;
  // Before the reporter starts, so that it inherits the blocked signals.
  signals_ = std::make_unique<SignalWatcher>([this](int sig) {
    // The line stays locked until the process has ended: the reporter
    // draws nothing after the clearing.
    draw_mu_.lock();
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    EndBySignal(sig);
  });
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
  const int64_t f = files.load();
  const int64_t b = bytes.load();
  std::vector<ProgressField> fields;
  const std::string of_files =
      common::Printf("%lld/%lld", static_cast<long long>(f), static_cast<long long>(files_total_));
  fields.push_back({of_files + " " + unit_, of_files, 2});
  const std::string done = HumanBytes(static_cast<double>(b));
  const std::string total = HumanBytes(static_cast<double>(bytes_total_));
  fields.push_back({done + " of " + total, ShortAmounts(done, total), 3});
  if (secs > 0.2) fields.push_back({HumanBytes(static_cast<double>(b) / secs) + "/s", "", 1});
  const std::string head =
      label_ + Percent(bytes_total_ > 0 ? b : f, bytes_total_ > 0 ? bytes_total_ : files_total_);
  const std::string line = FitProgressLine(head, fields, LiveRoom(TerminalColumns()));
  std::lock_guard lock(draw_mu_);
  std::fprintf(stderr, "\r%s\x1b[K%s", line.c_str(), final ? "\n" : "");
  std::fflush(stderr);
}

void ProgressLine::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!live_) return;
  reporter_.request_stop();
  if (reporter_.joinable()) reporter_.join();
  Draw(true);
  signals_.reset();
}

}  // namespace tool
