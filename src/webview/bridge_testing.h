// A window-less stand-in for a web view host, for the bridge tests: it keeps
// what the bridge injects, tells origins the way a view does for http and
// https addresses, and runs the dispatch queue when woken, as a window
// loop would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "webview/bridge.h"
#include "webview/dispatch_queue.h"

namespace webview::fake {

inline constexpr char kOrigin[] = "http://127.0.0.1:8080";
inline constexpr char kPage[] = "http://127.0.0.1:8080/index.html";

// "scheme://host[:port]" of an http or https address; "" for anything else.
inline std::string OriginOf(const std::string& url) {
  for (const char* scheme : {"http://", "https://"}) {
    if (url.rfind(scheme, 0) == 0) return url.substr(0, url.find_first_of("/?#", strlen(scheme)));
  }
  return "";
}

// The text of one call as the bridge's script sends it.
inline std::string CallText(const std::string& token, const nlohmann::json& id,
                            const std::string& name, const nlohmann::json& args) {
  return nlohmann::json{{"t", token}, {"i", id}, {"n", name}, {"a", args}}.dump();
}

class FakeHost {
 public:
  struct Injection {
    std::string origin;
    std::string script;
  };

  FakeHost()
      : queue(DispatchQueue::Make([this](std::shared_ptr<DispatchQueue>) {
          // The queue must not ask again while a run is due.
          if (woken.exchange(true)) ADD_FAILURE() << "woken again before the queue ran";
        })) {}

  // A bridge on this host's queue; `channel` as BridgeHooks::channel.
  std::unique_ptr<Bridge> MakeBridge(const std::string& allowed_origin = kOrigin,
                                     const std::string& channel = "function () { return null; }") {
    BridgeHooks hooks;
    hooks.inject = [this](const std::string& origin, const std::string& script) {
      injected.push_back({origin, script});
    };
    hooks.origin_of = &OriginOf;
    hooks.channel = channel;
    auto bridge = Bridge::Create(queue, std::move(hooks), allowed_origin);
    EXPECT_TRUE(bridge.has_value()) << bridge.error().text();
    return bridge ? std::move(*bridge) : nullptr;
  }

  // Runs what is queued until the queue is idle.
  void Loop() {
    while (woken.exchange(false)) {
      while (queue->RunQueued()) {
      }
    }
  }

  std::atomic<bool> woken{false};
  std::vector<Injection> injected;
  std::shared_ptr<DispatchQueue> queue;  // last: its wake refers to `woken`
};

}  // namespace webview::fake
