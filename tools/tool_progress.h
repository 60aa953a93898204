// A live progress line on a terminal. Workers add to the atomic counters;
// one reporter thread owned by the object redraws the line on stderr four
// times a second. When stderr is not a terminal nothing is drawn at all
// (the commands print a plain summary at the end instead).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace tool {

class ProgressLine {
 public:
  // `label` names the phase ("hashing"), `unit` what is counted ("files");
  // totals are what 100% means.
  ProgressLine(std::string label, std::string unit, int64_t files_total, int64_t bytes_total);
  ~ProgressLine() { Finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  std::atomic<int64_t> files{0};
  std::atomic<int64_t> bytes{0};

  // Stops the reporter and ends the line. Idempotent.
  void Finish();

  // True when stderr is a terminal.
  static bool Live();

 private:
  void Draw(bool final);

  std::string label_;
  std::string unit_;
  int64_t files_total_;
  int64_t bytes_total_;
  std::chrono::steady_clock::time_point start_;
  bool live_;
  bool finished_ = false;
  std::jthread reporter_;
};

}  // namespace tool
