// Helpers for tests that watch real windows under Xvfb (testsupport/xvfb.h)
// from the outside with xdotool, the way a user meets them: find a window by
// its title, read its geometry, click into it, type keys; and the processes
// that run a given executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace launcher_test {

// Runs a command and returns its standard output without the final newline.
std::string Output(const std::vector<std::string>& argv);

// The first visible window whose title is `title` (a regular expression, as
// xdotool takes it), or empty text when none appears within `timeout`.
std::string FindWindow(const std::string& title, std::chrono::milliseconds timeout);

struct Geometry {
  int x = -1, y = -1, w = 0, h = 0;
};
// The window's place and size. A window just found may not be mapped yet: a
// dialog of a slow build (the sanitizer builds) is seen once and then has no
// geometry for seconds while GTK maps it on a busy machine. Waited for up
// to 30 s; after that the size is 0.
Geometry WindowGeometry(const std::string& window);

// Clicks at (dx, dy) from the window's upper left corner, or from its right
// or lower edge for negative values.
bool ClickAt(const std::string& window, int dx, int dy);

// Gives `window` the keyboard focus and types the keys (xdotool key names).
bool TypeKeys(const std::string& window, const std::vector<std::string>& keys);

// What a rectangle of a screenshot holds, read with ImageMagick: the mean of
// each colour channel and the standard deviation over all channels, each
// from 0 to 1. `ok` is false when the picture could not be read.
struct RegionStats {
  bool ok = false;
  double r = 0, g = 0, b = 0, sd = 0;
};
RegionStats Region(const std::filesystem::path& png, int x, int y, int w, int h);

// Writes a screenshot of the window (its own pixels, as they are on the
// screen) to `png`; false when it fails.
bool Screenshot(const std::string& window, const std::filesystem::path& png);

// Pids of processes whose executable is `exe`.
std::vector<pid_t> RunningAs(const std::filesystem::path& exe);

}  // namespace launcher_test
