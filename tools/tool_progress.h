// Live progress lines on a terminal: fitting a line to the terminal's width,
// and ProgressLine, the line of the release commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/signals.h"

namespace tool {

// One part of a progress line after its head.
struct ProgressField {
  std::string text;        // "12/40 files"
  std::string short_text;  // "12/40"; empty: the same as `text`
  int rank = 0;            // when room is short, the lowest rank goes first
};

// "HEAD: field, field, ..." in at most `room` columns: every field in its
// long form when that fits, else in its short form, else without the
// fields of the lowest ranks, one after another; the head alone is cut only
// when there is no room even for it. Fields keep their order.
std::string FitProgressLine(const std::string& head, const std::vector<ProgressField>& fields,
                            size_t room);

// "1.2/2.5 MB" when both amounts have the same unit, else "120.0 kB/2.5 MB":
// the short form of "1.2 MB of 2.5 MB".
std::string ShortAmounts(const std::string& done, const std::string& total);

// The columns of the terminal that stderr is; 80 when it cannot be told.
size_t TerminalColumns();

// The room for a line that is rewritten in place on a terminal `columns`
// wide: never the last column (the cursor would wrap), and two more are
// kept free for the "^C" a terminal echoes when Ctrl-C is pressed.
size_t LiveRoom(size_t columns);

// " 34%" for `done` of `total` (rounded down, so 100% means done); empty
// when the total is 0.
std::string Percent(int64_t done, int64_t total);

// A live progress line on a terminal. Workers add to the atomic counters;
// one reporter thread owned by the object redraws the line on stderr four
// times a second, fitted to the terminal's width. When stderr is not a
// terminal nothing is drawn at all (the commands print a plain summary at
// the end instead). While the line is shown, SIGINT and SIGTERM first clear
// it and then end the process as they would have, so that no fragment of
// the line is left on the terminal.
//
// Create it on the main thread while no other thread runs.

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
  std::mutex draw_mu_;  // one writer of the line at a time
  std::unique_ptr<SignalWatcher> signals_;
  std::jthread reporter_;
};

}  // namespace tool
