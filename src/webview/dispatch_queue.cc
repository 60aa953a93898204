/*
 * Pushed functions collect under one mutex, and RunQueued takes them out singly and calls each
 * with the lock released, so a function may itself use the queue. Push and SetHeld wake the host
 * only if no run is due, which `scheduled_` records until a round ends with nothing it may run.
 */
#include "webview/dispatch_queue.h"

#include <utility>

namespace webview {

std::shared_ptr<DispatchQueue> DispatchQueue::Make(Wake wake) {
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(wake)));
}

bool DispatchQueue::NeedsWakeLocked() {
  if (closed_ || held_ || scheduled_ || items_.empty()) return false;
  scheduled_ = true;
  return true;
}

void DispatchQueue::Push(std::function<void()> fn) {
  if (!fn) return;
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    fn = nullptr;  // destroyed here, outside the lock
    return;
  }
  items_.push_back(std::move(fn));
  bool wake = NeedsWakeLocked();
  lock.unlock();
  if (wake) wake_(shared_from_this());
}

void DispatchQueue::SetHeld(bool held) {
  std::unique_lock lock(mu_);
  held_ = held;
  bool wake = NeedsWakeLocked();
  lock.unlock();
  if (wake) wake_(shared_from_this());
}

void DispatchQueue::Close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(items_);
  // `dropped` is destroyed after the lock is released (reverse order).
}

bool DispatchQueue::RunQueued() {
  size_t budget;
  {
    std::lock_guard lock(mu_);
    budget = items_.size();
  }
  while (budget-- > 0) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // Checked again before each function, since the previous one may have held, closed or
      // drained the queue.
      if (closed_ || held_ || items_.empty()) break;
      fn = std::move(items_.front());
      items_.pop_front();
    }
    fn();
  }
  std::lock_guard lock(mu_);
  if (!closed_ && !held_ && !items_.empty()) return true;  // still scheduled
  // Cleared even when held functions still wait, so that SetHeld(false) sends a new wake for them.
  scheduled_ = false;
  return false;
}

}  // namespace webview
