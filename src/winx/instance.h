// The single-instance lock of the launcher and bringing the running
// launcher's window forward. Backends: instance_posix.cc (Linux) and
// instance_win.cc (Windows).
//
// Free functions that keep no state of their own apart from the lock handle
// the caller keeps; any thread may call them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace winx {

// The single-instance lock, held until the handle (or the process) ends.
class Lock {
 public:
  virtual ~Lock() = default;
};
// {true, handle} when this process is the first with `name`; {false, null}
// when another process holds it. A failure to create the lock counts as the
// first instance (with a null handle).
std::pair<bool, std::unique_ptr<Lock>> SingleInstance(const std::string& name);

// Asks the window titled `title` to come to the front. Returns whether such a
// window was found.
bool BringToFront(const std::string& title);

// Lets the lock holder answer BringToFront: `present` is called (on a
// background thread) whenever another process asks for the window titled
// `title`. Only the launcher window registers.
void ServeBringToFront(const std::string& title, std::function<void()> present);

}  // namespace winx
