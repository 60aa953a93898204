// The application object's state, mode and cancellation; see app.h. The
// update run itself is in update_run.cc.
#include "launcher/app.h"

#include "launcher/client.h"
#include "launcher/page_bridge.h"

namespace launcher {

void App::fixMode() {
  mode_ = installed ? "launcher" : "install";
  if (!installed) {
    std::lock_guard lock(mu_);
    state_ = "install";
  }
}

std::string App::mode() const {
  if (!mode_.empty()) return mode_;
  return installed ? "launcher" : "install";
}

void App::setState(const std::string& s, const std::string& m) {
  {
    // The inner block releases mu_ before the event is sent, so a slow or re-entrant emit cannot
    // block on it.
    std::lock_guard lock(mu_);
    state_ = s;
    message_ = m;
  }
  if (bridge_ == nullptr) return;
  bridge_->emit("state", {{"state", s},
                          {"message", m},
                          {"release", release_},
                          {"clientVersion", clientVersion(dir)}});
}

std::string App::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void App::cancelUpdate() {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, which keeps the function from being replaced during the call. It must not
  // call state(), updating() or setState() on this object: the mutex is not recursive.
  if (cancel_) cancel_();
}

bool App::updating() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(cancel_);
}

}  // namespace launcher
