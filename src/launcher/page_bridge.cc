// The page bridge; see page_bridge.h.
#include "launcher/page_bridge.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include "webview/webview.h"

namespace launcher {
namespace {

// RecordDelivered cuts exactly this head and one closing character off each script, so it must
// change together with the way emit builds scripts.
constexpr char kScriptHead[] = "window.onEvent && window.onEvent(";

// The file of the testing aid, or empty.
const std::string& EventsFile() {
  // The environment is read at the first call only; later changes to the variable are not seen.
  static const std::string path = [] {
    const char* v = std::getenv("QUILLFEN_TEST_EVENTS");
    return v == nullptr ? std::string() : std::string(v);
  }();
  return path;
}

void RecordDelivered(const std::string& script) {
  const std::string& file = EventsFile();
  if (file.empty()) return;
  // sizeof counts the terminating zero, which is not part of the script.
  constexpr size_t head = sizeof(kScriptHead) - 1;
  // From window.onEvent && window.onEvent("news",{"items":null}) this keeps "news",{"items":null}.
  std::string line = script.substr(head, script.size() - head - 1);
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
}

// Evaluates event scripts in the page, in order. Window thread.
void Deliver(webview::Host* w, const std::vector<std::string>& scripts) {
  for (const auto& s : scripts) {
    RecordDelivered(s);
    w->Eval(s);
  }
}

}  // namespace

void PageBridge::emit(const std::string& name, const nlohmann::json& data) {
  // Built before the lock is taken, to keep serialization out of it. Invalid UTF-8 in the data is
  // replaced instead of throwing.
  std::string script = kScriptHead + nlohmann::json(name).dump() + "," +
                       data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  std::lock_guard lock(mu_);
  if (closed_ || w_ == nullptr) return;
  if (!ready_) {
    queued_.push_back(std::move(script));
    return;
  }
  // Handed over under the lock, so that scripts reach the host's queue in
  // the order they were emitted.
  webview::Host* w = w_;
  w_->Dispatch([w, s = std::move(script)] { Deliver(w, {s}); });
}

void PageBridge::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (w_ == nullptr) return;
  webview::Host* w = w_;
  w_->Dispatch([w] { w->Terminate(); });
}

void PageBridge::markReady() {
  std::lock_guard lock(mu_);
  // Set under the same lock that hands over the queue, so no emit can slip its event in ahead of
  // older ones.
  ready_ = true;
  if (queued_.empty() || closed_ || w_ == nullptr) {
    queued_.clear();
    return;
  }
  std::vector<std::string> taken;
  // Leaves queued_ empty, so a second call from a reloaded page does not deliver the same events
  // again.
  taken.swap(queued_);
  webview::Host* w = w_;
  w_->Dispatch([w, taken = std::move(taken)] { Deliver(w, taken); });
}

bool PageBridge::dispatch(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_ || w_ == nullptr) return false;
  w_->Dispatch(std::move(fn));
  return true;
}

void PageBridge::detach() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queued_.clear();
  // The other methods test this pointer under the lock before using it.
  w_ = nullptr;
}

void closeAfter(PageBridge* bridge, std::chrono::milliseconds delay) {
  // The thread keeps only the pointer, so the bridge must outlive the delay.
  std::thread([bridge, delay] {
    std::this_thread::sleep_for(delay);
    if (bridge != nullptr) bridge->close();
  }).detach();
}

}  // namespace launcher
