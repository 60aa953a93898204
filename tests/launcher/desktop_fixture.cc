// See desktop_fixture.h.
#include "desktop_fixture.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <thread>

#include "testsupport/process.h"

namespace launcher_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives and inspects X windows from outside by running command-line tools and parsing what they
// print. FindWindow yields the id that the geometry, click, key and screenshot helpers take, and
// ClickAt goes through WindowGeometry to turn window offsets into screen positions. Output drops
// the exit code, so its callers judge success by the text alone. RunningAs instead reads /proc
// directly.
std::string Output(const std::vector<std::string>& argv) {
  testsupport::CommandOptions options;
  options.timeout = 20000ms;
  auto r = testsupport::RunCommand(argv, options);
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

RegionStats Region(const std::filesystem::path& png, int x, int y, int w, int h) {
  RegionStats s;
  // ImageMagick wants size before offset: x=10, y=20, w=30, h=40 gives "30x40+10+20".
  std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                     std::to_string(y);
  std::string out = Output({"convert", png.string(), "-crop", crop, "+repage", "-format",
                            "%[fx:mean.r] %[fx:mean.g] %[fx:mean.b] %[fx:standard_deviation]",
                            "info:"});
  // Error text or a partial answer converts fewer than four numbers and leaves ok false.
  s.ok = std::sscanf(out.c_str(), "%lf %lf %lf %lf", &s.r, &s.g, &s.b, &s.sd) == 4;
  return s;
}

bool Screenshot(const std::string& window, const std::filesystem::path& png) {
  testsupport::CommandOptions options;
  options.timeout = 20000ms;
  auto r = testsupport::RunCommand({"import", "-window", window, png.string()}, options);
  return r.exit_code == 0 && std::filesystem::exists(png);
}

std::string FindWindow(const std::string& title, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only between searches, so a slow xdotool call can overrun it, and a
  // zero timeout never searches.
  while (std::chrono::steady_clock::now() < deadline) {
    std::string id = Output({"xdotool", "search", "--onlyvisible", "--name", title});
    if (!id.empty()) return id.substr(0, id.find('\n'));
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

Geometry WindowGeometry(const std::string& window) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::string geometry = Output({"xdotool", "getwindowgeometry", "--shell", window});
    // Fresh for each attempt, so a failed query leaves x and y at -1 and the size at 0.
    Geometry g;
    std::istringstream in(geometry);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("X=")) g.x = std::stoi(line.substr(2));
      if (line.starts_with("Y=")) g.y = std::stoi(line.substr(2));
      if (line.starts_with("WIDTH=")) g.w = std::stoi(line.substr(6));
      if (line.starts_with("HEIGHT=")) g.h = std::stoi(line.substr(7));
    }
    if ((g.w > 0 && g.h > 0) || std::chrono::steady_clock::now() >= deadline) return g;
    std::this_thread::sleep_for(100ms);
  }
}

bool ClickAt(const std::string& window, int dx, int dy) {
  Geometry g = WindowGeometry(window);
  if (g.x < 0 || g.y < 0 || g.w <= 0 || g.h <= 0) return false;
  // With g.x=100 and g.w=800, dx=-28 gives 872, which is 28 pixels inside the right edge.
  int x = g.x + (dx >= 0 ? dx : g.w + dx);
  int y = g.y + (dy >= 0 ? dy : g.h + dy);
  // No --sync: it waits for a pointer motion, and there is none when the
  // pointer already rests on the spot (as after an earlier test).
  auto r = testsupport::RunCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y),
                                    "sleep", "0.2", "click", "1"});
  return r.exit_code == 0;
}

bool TypeKeys(const std::string& window, const std::vector<std::string>& keys) {
  std::vector<std::string> argv = {"xdotool", "windowfocus", "--sync", window, "sleep", "0.2",
                                   "key", "--delay", "100"};
  // The keys go last because xdotool's key command takes the arguments after its options as key
  // names.
  argv.insert(argv.end(), keys.begin(), keys.end());
  return testsupport::RunCommand(argv).exit_code == 0;
}

std::vector<pid_t> RunningAs(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Entries such as "self" also have an exe link, but std::stoi would throw on their names.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path() / "exe", ec);
    // Processes that have ended or may not be inspected set ec and are passed over. The comparison
    // is textual, so exe must be the absolute path with symlinks resolved.
    if (!ec && target == exe) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace launcher_test
