// A private X server for tests that open real windows. Start() launches
// `Xvfb -displayfd FD -nolisten tcp` on a display number that the server picks
// itself, so parallel test processes never collide, points DISPLAY at it for
// this process and the children it starts (and hides WAYLAND_DISPLAY, so that
// GTK uses it even on a Wayland desktop), and the destructor stops the server
// and puts both back. The server is also told to end when this
// process dies, so a crashed or killed test leaves no Xvfb behind.
//
// Threads: create and destroy it on one thread, before and after anything
// that talks to the display.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace testsupport {

class Xvfb {
 public:
  // The running server, or null with *error set to a text that says why it
  // could not start (Xvfb missing, died at start, no display in 10 seconds).
  static std::unique_ptr<Xvfb> Start(std::string* error);
  ~Xvfb();

  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name set in DISPLAY, e.g. ":3".
  const std::string& display() const { return display_; }

 private:
  Xvfb() = default;

  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> previous_display_;
  std::optional<std::string> previous_wayland_;
};

}  // namespace testsupport
