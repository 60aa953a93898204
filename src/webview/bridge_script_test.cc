// The bridge's page script, run by a real JavaScript engine (a bare
// JavaScriptCore context, no window): the script's calls travel to a bridge
// and its replies back, through a channel of either kind a view offers (a
// post whose promise brings the reply, as WebKit's, or replies that arrive
// as messages of their own, as WebView2's).
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

#include "common/limits.h"
#include "webview/bind.h"
#include "webview/bridge.h"
#include "webview/bridge_testing.h"
#include "webview/webview2_rules.h"

namespace webview {
namespace {

using fake::FakeHost;
using fake::kOrigin;
using fake::kPage;
using nlohmann::json;

// post(text) returns a promise that the test settles: sent[k].resolve(...).
constexpr char kPromiseChannel[] = R"(function () {
    window.sent = [];
    return function (text) {
      return new Promise(function (resolve, reject) {
        sent.push({text: text, resolve: resolve, reject: reject});
      });
    };
  })";
// post(text) returns nothing; replies come through deliver(text).
constexpr char kMessageChannel[] = R"(function (receive) {
    window.sent = [];
    window.deliver = receive;
    return function (text) { sent.push({text: text}); };
  })";

// A global object dressed as a page's window.
class Page {
 public:
  Page(const std::string& origin, bool top_frame) : context_(jsc_context_new()) {
    Run("var window = globalThis; window.top = " + std::string(top_frame ? "window" : "{}") +
        "; window.location = {origin: " + json(origin).dump() + "}; window.results = [];");
  }
  ~Page() { g_object_unref(context_); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Runs `code` (promise jobs included) and returns its value as JSON (null
  // for undefined); an exception fails the test.
  json Run(const std::string& code) {
    JSCValue* value =
        jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    json out;
    if (JSCException* e = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << "script failed: " << jsc_exception_get_message(e) << "\n" << code;
      jsc_context_clear_exception(context_);
    } else if (!jsc_value_is_undefined(value)) {
      gchar* text = jsc_value_to_json(value, 0);
      out = json::parse(text != nullptr ? text : "null");
      g_free(text);
    }
    g_object_unref(value);
    return out;
  }

  // Calls window[name](args...) and keeps how the promise settles in
  // results[slot]: {ok: value} or {error: reason, type: typeof reason}.
  void Call(int slot, const std::string& name, const json& args) {
    std::string s = std::to_string(slot);
    Run("window[" + json(name).dump() + "](..." + args.dump() + ").then(" +
        "function (v) { results[" + s + "] = {ok: v}; }," + "function (e) { results[" + s +
        "] = {error: e, type: typeof e}; });");
  }

 private:
  JSCContext* context_;
};

// A bridge with a few functions, its script installed in a page of our origin.
struct ScriptedBridge {
  explicit ScriptedBridge(const std::string& channel, const std::string& page_origin = kOrigin,
                          bool top_frame = true)
      : page(page_origin, top_frame) {
    bridge = host.MakeBridge(kOrigin, channel);
    EXPECT_TRUE(bridge->Bind("echo", Typed([](std::string s, int n) { return json{s, n}; })));
    EXPECT_TRUE(bridge->Bind(
        "fails", Typed([]() -> common::Status { return common::Fail("the disk is full"); })));
    bridge->Navigating(kPage);
    page.Run(host.injected.back().script);
  }

  // The texts the page has sent so far.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (auto& s : page.Run("sent")) out.push_back(s["text"].get<std::string>());
    return out;
  }

  FakeHost host;
  std::unique_ptr<Bridge> bridge;
  Page page;
};

TEST(BridgeScriptTest, CallsSettleThroughEitherKindOfChannel) {
  for (const char* channel : {kPromiseChannel, kMessageChannel}) {
    bool promises = channel == kPromiseChannel;
    SCOPED_TRACE(promises ? "replies as promises" : "replies as messages");
    ScriptedBridge s(channel);
    // What the page does to its globals later changes nothing.
    s.page.Run("JSON.stringify = function () { return 'forged'; };");
    s.page.Call(0, "echo", {"tarnwick", 7});
    s.page.Call(1, "fails", json::array());
    s.page.Call(2, "echo", {"tarnwick"});
    std::vector<std::string> sent = s.Sent();
    ASSERT_EQ(sent.size(), 3u);
    for (size_t k = 0; k < sent.size(); ++k) {
      json m = json::parse(sent[k]);
      EXPECT_EQ(m["t"], s.bridge->token());
      std::string deliver = promises ? "sent[" + std::to_string(k) + "].resolve" : "deliver";
      s.bridge->Receive(sent[k], kPage, [&s, deliver](const std::string& text) {
        s.page.Run(deliver + "(" + json(text).dump() + ")");
      });
    }
    EXPECT_EQ(s.page.Run("results.length"), 0) << "settled before the queue ran";
    s.host.Loop();
    EXPECT_EQ(s.page.Run("results"), json::parse(R"([
      {"ok": ["tarnwick", 7]},
      {"error": "the disk is full", "type": "string"},
      {"error": "function arguments mismatch", "type": "string"}
    ])"));
  }
}

// Replies may come in any order and in any number; each call takes the one
// with its own id, once.
TEST(BridgeScriptTest, EachCallTakesOnlyItsOwnReply) {
  ScriptedBridge s(kMessageChannel);
  s.page.Call(0, "echo", {"first", 1});
  s.page.Call(1, "echo", {"second", 2});
  std::vector<std::string> replies;
  for (const std::string& text : s.Sent()) {
    s.bridge->Receive(text, kPage, [&](const std::string& r) { replies.push_back(r); });
  }
  s.host.Loop();
  ASSERT_EQ(replies.size(), 2u);
  json first = json::parse(replies[0]);
  for (std::string noise : {"not JSON", "null", "7", R"({"i": 99, "v": "stray"})", R"({"v": 1})"}) {
    s.page.Run("deliver(" + json(noise).dump() + ")");
  }
  EXPECT_EQ(s.page.Run("results.length"), 0);
  s.page.Run("deliver(" + json(replies[1]).dump() + ")");
  s.page.Run("deliver(" + json(replies[0]).dump() + ")");
  first["v"] = "again";
  s.page.Run("deliver(" + json(first.dump()).dump() + ")");
  EXPECT_EQ(s.page.Run("results"), json::parse(R"([{"ok": ["first", 1]}, {"ok": ["second", 2]}])"));

  // A channel whose post fails rejects the call with its reason.
  ScriptedBridge failing(kPromiseChannel);
  failing.page.Call(0, "echo", {"x", 1});
  failing.page.Run("sent[0].reject('the view is gone')");
  EXPECT_EQ(failing.page.Run("results"),
            json::parse(R"([{"error": "the view is gone", "type": "string"}])"));
}

// The script measures a call in UTF-8 bytes, as the launcher receives it: a
// text of fewer UTF-16 units than the bound can still be too large.
TEST(BridgeScriptTest, CallsLargerThanTheBoundAreRejectedUnsent) {
  const size_t limit = common::kBridgeCallBytes;
  ScriptedBridge s(kMessageChannel);
  // What a call to echo with an empty text adds around its argument.
  s.page.Call(0, "echo", {"", 1});
  const size_t frame = s.Sent().at(0).size();
  s.page.Run("sent = [];");
  struct Case {
    const char* what;
    std::string text;
    bool sent;
  };
  const std::string e_acute = "\xC3\xA9", clef = "\xF0\x9D\x84\x9E";  // 2 and 4 bytes
  auto times = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t k = 0; k < n; ++k) out += piece;
    return out;
  };
  std::vector<Case> cases = {
      {"ASCII at the bound", std::string(limit - frame, 'a'), true},
      {"ASCII one past it", std::string(limit - frame + 1, 'a'), false},
      {"two-byte letters at the bound", times(e_acute, (limit - frame) / 2) +
                                            std::string((limit - frame) % 2, 'a'), true},
      {"two-byte letters one past it", times(e_acute, (limit - frame) / 2 + 1), false},
      {"surrogate pairs past it", times(clef, (limit - frame) / 4 + 1), false},
      {"far past it", std::string(4 * limit, 'a'), false},
  };
  int slot = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int at = slot++;
    s.page.Call(at, "echo", {c.text, 1});
    std::vector<std::string> sent = s.Sent();
    s.page.Run("sent = [];");
    if (c.sent) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].size(), limit);
      EXPECT_EQ(json::parse(sent[0])["a"][0], c.text);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(s.page.Run("results[" + std::to_string(at) + "]"),
                json::parse(R"({"error": "the call is too large", "type": "string"})"));
    }
  }
}

TEST(BridgeScriptTest, FunctionsExistOnlyInOurTopFrameWithAChannel) {
  struct Case {
    const char* what;
    std::string channel;
    std::string origin;
    bool top_frame;
    bool defined;
  };
  std::vector<Case> cases = {
      {"our top frame", kMessageChannel, kOrigin, true, true},
      {"a frame inside it", kMessageChannel, kOrigin, false, false},
      {"another port", kMessageChannel, "http://127.0.0.1:8081", true, false},
      {"no channel", "function () { return null; }", kOrigin, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedBridge s(c.channel, c.origin, c.top_frame);
    json want = c.defined ? json{"function", "function"} : json{"undefined", "undefined"};
    EXPECT_EQ(s.page.Run("[typeof window.echo, typeof window.fails]"), want);
  }
}

// The Windows host's channel (window.chrome.webview) with a stand-in for the
// view's object: calls go out through postMessage, replies come back as
// message events, and events that carry no text are not replies.
TEST(BridgeScriptTest, WebView2ChannelCarriesCallsAndReplies) {
  const std::string stand_in = R"(
    window.sent = [];
    window.chrome = {webview: {
      listeners: [],
      postMessage: function (text) { sent.push({text: text}); },
      addEventListener: function (type, fn) { if (type === 'message') this.listeners.push(fn); }
    }};
    window.deliver = function (data) {
      chrome.webview.listeners.forEach(function (fn) { fn({data: data}); });
    };)";
  FakeHost host;
  auto bridge = host.MakeBridge(kOrigin, wv2::ChannelScript());
  ASSERT_TRUE(bridge->Bind("echo", Typed([](std::string s, int n) { return json{s, n}; })));
  bridge->Navigating(kPage);
  Page page(kOrigin, true);
  page.Run(stand_in);
  page.Run(host.injected.back().script);
  page.Call(0, "echo", {"tarnwick", 7});
  json sent = page.Run("sent");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> replies;
  bridge->Receive(sent[0]["text"].get<std::string>(), kPage,
                  [&](const std::string& r) { replies.push_back(r); });
  host.Loop();
  ASSERT_EQ(replies.size(), 1u);
  json reply = json::parse(replies[0]);
  page.Run("deliver(" + json(reply).dump() + ")");  // an object, not a text
  EXPECT_EQ(page.Run("results.length"), 0);
  page.Run("deliver(" + json(replies[0]).dump() + ")");
  EXPECT_EQ(page.Run("results"), json::parse(R"([{"ok": ["tarnwick", 7]}])"));

  // A page without the view's object gets no functions.
  Page bare(kOrigin, true);
  bare.Run(host.injected.back().script);
  EXPECT_EQ(bare.Run("typeof window.echo"), "undefined");
}

}  // namespace
}  // namespace webview
