// The queue of functions for the window thread: what Host::Dispatch queues,
// the page bridge's replies and the calls it defers, and the foreign
// addresses a host reports. One implementation for every web view host; a
// host adds only `wake`, its way of getting the window thread to drain the
// queue (an idle source, a posted window message).
//
// Threads: Push may be called from any thread; SetHeld, Close and RunQueued
// only on the window thread. Functions run on the window thread, in queue
// order, one at a time.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace webview {

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  // Asks the window thread to call queue->RunQueued() soon. Called from any
  // thread, never with the queue's lock held, at most once until that
  // RunQueued has run; the host keeps `queue` alive until then, so a late
  // call never touches a destroyed host.
  using Wake = std::function<void(std::shared_ptr<DispatchQueue> queue)>;

  static std::shared_ptr<DispatchQueue> Make(Wake wake);

  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // Any thread. Queues `fn` behind everything queued before it. Once the
  // queue is closed `fn` is dropped (destroyed on the calling thread); an
  // empty function is ignored.
  void Push(std::function<void()> fn);

  // Window thread. While held, queued functions wait and RunQueued runs none.
  void SetHeld(bool held);

  // Window thread. Drops what is queued and everything pushed later. Final.
  void Close();

  // Window thread, when woken. Runs the functions that were queued when it
  // was called, stopping early once the queue is held or closed; later ones
  // wait for the next round so that window events are not starved. Returns
  // true when functions still wait and RunQueued should be called again soon
  // (no further wake comes for them), false when the next Push (or release
  // of the hold) wakes the host again.
  bool RunQueued();

 private:
  explicit DispatchQueue(Wake wake) : wake_(std::move(wake)) {}

  // Marks a run as due; true when the caller must wake the host for it.
  bool NeedsWakeLocked();

  const Wake wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool closed_ = false;
  bool held_ = false;
  bool scheduled_ = false;  // a wake is out, or RunQueued asked to be called again
};

}  // namespace webview
