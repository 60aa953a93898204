// The progress record that the check and the apply step report while they
// run. The launcher sends it to the page as the "progress" event; the
// publisher's tool prints it as a line.
//
// Threads: the record is a plain value. A ProgressFunc is called from the
// check's workers or the apply step's reporter, so it must be safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace update {

struct Progress {
  std::string Phase;  // "check" or "download"
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double Speed = 0;       // bytes per second over the rate window
  double ETASeconds = 0;  // seconds left
  std::string Current;    // check: path just decided; download: always empty
  // Download phase, first report only (before any transfer): what the plan
  // will cost, "12 files to download (34.5 MB), 3 files to remove"; empty in
  // every other report.
  std::string Detail;
};
using ProgressFunc = std::function<void(const Progress&)>;

}  // namespace update
