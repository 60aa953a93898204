// Tests of the page bridge's protocol and of the dispatch queue, without a
// window: a fake host (bridge_testing.h) hands the bridge messages as a web
// view's channel would and runs the queue as the window loop would.
#include "webview/bridge.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.h"
#include "webview/bind.h"
#include "webview/bridge_testing.h"
#include "webview/dispatch_queue.h"

namespace webview {
namespace {

using fake::CallText;
using fake::FakeHost;
using fake::kOrigin;
using fake::kPage;
using nlohmann::json;

// An answer that records its text in `log` as "reply <text>".
Bridge::Reply Recorder(std::vector<std::string>* log) {
  return [log](const std::string& text) { log->push_back("reply " + text); };
}

TEST(BridgeTest, AnswersCarryTheValueOrTheErrorText) {
  FakeHost host;
  auto bridge = host.MakeBridge();
  ASSERT_TRUE(bridge->Bind("install", Typed([](std::string folder, bool desktop) {
                             return folder + (desktop ? " with a shortcut" : "");
                           })));
  ASSERT_TRUE(bridge->Bind("count", Typed([](int n) { return n + 1; })));
  ASSERT_TRUE(bridge->Bind("nothing", Typed([] {})));
  ASSERT_TRUE(bridge->Bind(
      "fails", Typed([]() -> common::Status { return common::Fail("the disk is full"); })));
  ASSERT_TRUE(bridge->Bind("throws", [](const json&) -> common::Result<json> {
    throw std::runtime_error("out of cheese");
  }));
  ASSERT_TRUE(bridge->Bind("throwsOdd", [](const json&) -> common::Result<json> { throw 7; }));
  ASSERT_TRUE(bridge->Bind("badText", Typed([] { return std::string("caf\xC3"); })));
  bridge->Navigating(kPage);

  struct Case {
    const char* name;
    json args;
    json want;  // the whole reply, without its id
  };
  std::vector<Case> cases = {
      {"install", {"C:/Games", true}, {{"v", "C:/Games with a shortcut"}}},
      {"count", {41}, {{"v", 42}}},
      {"nothing", json::array(), {{"v", nullptr}}},
      {"fails", json::array(), {{"e", "the disk is full"}}},
      {"throws", json::array(), {{"e", "out of cheese"}}},
      {"throwsOdd", json::array(), {{"e", "the function \"throwsOdd\" failed"}}},
      {"nope", json::array(), {{"e", "unknown function \"nope\""}}},
      {"install", {"C:/Games"}, {{"e", "function arguments mismatch"}}},
      {"count", {1.5}, {{"e", "json: cannot unmarshal number 1.5 into Go value of type int"}}},
      {"install",
       {"C:/Games", "yes"},
       {{"e", "json: cannot unmarshal string into Go value of type bool"}}},
      // Text that is not UTF-8 still makes a reply the page can read.
      {"badText", json::array(), {{"v", "caf\xEF\xBF\xBD"}}},
  };
  int id = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    std::vector<std::string> log;
    bridge->Receive(CallText(bridge->token(), ++id, c.name, c.args), kPage, Recorder(&log));
    EXPECT_TRUE(log.empty()) << "the reply did not wait for the queue";
    host.Loop();
    ASSERT_EQ(log.size(), 1u);
    json want = c.want;
    want["i"] = id;
    EXPECT_EQ(json::parse(log[0].substr(6)), want) << log[0];
  }
}

// A function that answers later returns at once and holds nothing; its
// answer, given on another thread, reaches the page through the queue, only
// the first answer counts, and one given after the bridge is gone is
// dropped.
TEST(BridgeTest, AFunctionAnswersLaterFromAnotherThread) {
  FakeHost host;
  auto bridge = host.MakeBridge();
  std::vector<Answer> answers;
  ASSERT_TRUE(bridge->BindLater("probe", [&](const json& args, Answer answer) {
    EXPECT_EQ(args, json::array({"x"}));
    answers.push_back(std::move(answer));
  }));
  int ran = 0;
  ASSERT_TRUE(bridge->Bind("other", Typed([&] { ++ran; })));
  bridge->Navigating(kPage);

  std::vector<std::string> log;
  bridge->Receive(CallText(bridge->token(), 1, "probe", {"x"}), kPage, Recorder(&log));
  ASSERT_EQ(answers.size(), 1u);
  // Other calls run meanwhile: the bridge does not wait for the answer.
  bridge->Receive(CallText(bridge->token(), 2, "other", json::array()), kPage, Recorder(&log));
  host.Loop();
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(json::parse(log[0].substr(6)), json({{"i", 2}, {"v", nullptr}}));

  std::thread([a = answers[0]] {
    a(json{{"online", true}, {"ms", 3}});
    a(json{{"online", false}});  // ignored
  }).join();
  EXPECT_EQ(log.size(), 1u) << "the reply did not wait for the queue";
  host.Loop();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(json::parse(log[1].substr(6)), json({{"i", 1}, {"v", {{"online", true}, {"ms", 3}}}}));

  // An error answers as a rejection.
  bridge->Receive(CallText(bridge->token(), 3, "probe", {"x"}), kPage, Recorder(&log));
  answers.back()(common::Fail("no network"));
  host.Loop();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(json::parse(log[2].substr(6)), json({{"i", 3}, {"e", "no network"}}));

  // After the bridge has gone, a late answer goes nowhere.
  bridge->Receive(CallText(bridge->token(), 4, "probe", {"x"}), kPage, Recorder(&log));
  Answer late = answers.back();
  bridge.reset();
  late(json{{"online", true}});
  host.Loop();
  EXPECT_EQ(log.size(), 3u);
}

// Each message differs from a good call in one way, and must run nothing
// and never be answered: the answer is not even kept.
TEST(BridgeTest, MessagesThatAreNotOurCallsRunNothing) {
  FakeHost host;
  auto bridge = host.MakeBridge();
  int ran = 0;
  ASSERT_TRUE(bridge->Bind("report", Typed([&](std::string) { ++ran; })));
  bridge->Navigating(kPage);
  const std::string token = bridge->token();
  std::string capitals = token;
  for (char& ch : capitals) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto with = [&](const char* key, json value) {
    json m = json::parse(CallText(token, 1, "report", {"x"}));
    if (value.is_discarded()) {
      m.erase(key);
    } else {
      m[key] = value;
    }
    return m.dump();
  };
  const json kMissing = json::value_t::discarded;

  struct Case {
    const char* what;
    std::string message;
    std::string address = kPage;
  };
  std::vector<Case> cases = {
      {"not JSON", "{\"t\": "},
      {"empty", ""},
      {"an array", json::array({token, 1, "report", {"x"}}).dump()},
      {"a string", json(token).dump()},
      {"no token", with("t", kMissing)},
      {"another token", with("t", "0123456789abcdef0123456789abcdef")},
      {"an empty token", with("t", "")},
      {"the token and more", with("t", token + "0")},
      {"the token in capitals", with("t", capitals)},
      {"a token that is not text", with("t", 1)},
      {"no id", with("i", kMissing)},
      {"an id that is text", with("i", "1")},
      {"a fractional id", with("i", 1.5)},
      {"no name", with("n", kMissing)},
      {"a name that is not text", with("n", 3)},
      {"no arguments", with("a", kMissing)},
      {"arguments that are no list", with("a", {{"0", "x"}})},
      {"from another port", CallText(token, 1, "report", {"x"}), "http://127.0.0.1:8081/"},
      {"from another host", CallText(token, 1, "report", {"x"}), "http://localhost:8080/"},
      {"over https", CallText(token, 1, "report", {"x"}), "https://127.0.0.1:8080/"},
      {"from a blank page", CallText(token, 1, "report", {"x"}), "about:blank"},
      {"from no page", CallText(token, 1, "report", {"x"}), ""},
      {"one byte past the size bound",
       CallText(token, 1, "report", {std::string(common::kBridgeCallBytes, 'x')})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto kept = std::make_shared<int>(0);
    bridge->Receive(c.message, c.address,
                    [kept](const std::string& text) { ADD_FAILURE() << "answered: " << text; });
    host.Loop();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(kept.use_count(), 1) << "the answer to a refused message is kept";
  }
  // The same call, unchanged, runs.
  std::vector<std::string> log;
  bridge->Receive(CallText(token, 1, "report", {"x"}), kPage, Recorder(&log));
  host.Loop();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(log, std::vector<std::string>{R"(reply {"i":1,"v":null})"});

  // A call of exactly the bound's size runs too.
  const size_t frame = CallText(token, 2, "report", {""}).size();
  std::string largest = CallText(token, 2, "report", {std::string(common::kBridgeCallBytes - frame, 'x')});
  ASSERT_EQ(largest.size(), common::kBridgeCallBytes);
  bridge->Receive(largest, kPage, Recorder(&log));
  host.Loop();
  EXPECT_EQ(ran, 2);
}

TEST(BridgeTest, EveryBridgeHasATokenOfItsOwn) {
  FakeHost host;
  auto first = host.MakeBridge();
  auto second = host.MakeBridge();
  for (const std::string& token : {first->token(), second->token()}) {
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  EXPECT_NE(first->token(), second->token());
  int ran = 0;
  ASSERT_TRUE(second->Bind("report", Typed([&] { ++ran; })));
  second->Navigating(kPage);
  second->Receive(CallText(first->token(), 1, "report", json::array()), kPage,
                  [](const std::string&) {});
  EXPECT_EQ(ran, 0);
}

TEST(BridgeTest, BindRefusesNamesItCannotDefine) {
  FakeHost host;
  auto bridge = host.MakeBridge();
  ASSERT_TRUE(bridge->Bind("play", Typed([] {})));
  struct Case {
    std::string name;
    Binding fn;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", Typed([] {}), "a bound function needs a name"},
      {"empty", Binding(), "the function \"empty\" is empty"},
      {"play", Typed([] {}), "the function \"play\" is already bound"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Status st = bridge->Bind(c.name, c.fn);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
}

// The script goes in when the first page is loaded and again whenever a
// name is bound later; pages must be of the allowed origin.
TEST(BridgeTest, ScriptFollowsTheOriginAndTheBoundNames) {
  struct Case {
    const char* what;
    std::string allowed;                // the option
    std::vector<std::string> loads;     // addresses navigated to, in order
    std::string origin;                 // what the bridge settles on
    std::vector<std::string> injected;  // origins of the scripts injected, "" none
  };
  std::vector<Case> cases = {
      {"from the option", kOrigin, {"http://127.0.0.1:9000/", kPage}, kOrigin, {kOrigin}},
      {"from the first address", "", {kPage, "http://127.0.0.1:9000/"}, kOrigin, {kOrigin}},
      {"an option without an origin", "about:blank", {kPage}, kOrigin, {kOrigin}},
      {"a first address without an origin", "", {"about:blank", kPage}, kOrigin, {"", kOrigin}},
      {"none at all", "", {"about:blank", "data:text/html,x"}, "", {""}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    auto bridge = host.MakeBridge(c.allowed);
    ASSERT_TRUE(bridge->Bind("first", Typed([] {})));
    EXPECT_TRUE(host.injected.empty()) << "a script before the first load";
    for (auto& url : c.loads) bridge->Navigating(url);
    EXPECT_EQ(bridge->origin(), c.origin);
    std::vector<std::string> origins;
    for (auto& i : host.injected) {
      origins.push_back(i.script.empty() ? "" : i.origin);
      if (!i.script.empty()) {
        EXPECT_NE(i.script.find(bridge->token()), std::string::npos);
      }
    }
    EXPECT_EQ(origins, c.injected);
    EXPECT_EQ(bridge->Allows(kPage), c.origin == kOrigin);

    // Bound after the load: in the next script, beside the first name.
    size_t before = host.injected.size();
    ASSERT_TRUE(bridge->Bind("later", Typed([] {})));
    ASSERT_EQ(host.injected.size(), before + 1);
    if (!c.origin.empty()) {
      EXPECT_NE(host.injected.back().script.find(R"(["first","later"])"), std::string::npos);
    }
  }
}

// The reply of a call reaches the page behind everything dispatched before
// the function returned; while it runs, nothing queued runs, and a call that
// arrives meanwhile (from a loop the function spins) waits its turn too.
TEST(BridgeTest, RepliesAndLateCallsQueueBehindEarlierDispatches) {
  FakeHost host;
  auto bridge = host.MakeBridge();
  std::vector<std::string> log;
  std::string token = bridge->token();
  ASSERT_TRUE(bridge->Bind(
      "dialog", Typed([&] {
        log.push_back("dialog opens");
        std::thread([&] { host.queue->Push([&] { log.push_back("dispatched"); }); }).join();
        // The dialog's own loop turns: the queue is held, so even a run asked
        // for by no wake runs nothing; and the page calls again.
        EXPECT_FALSE(host.queue->RunQueued());
        bridge->Receive(CallText(token, 2, "quick", json::array()), kPage, Recorder(&log));
        EXPECT_FALSE(host.queue->RunQueued());
        host.Loop();
        log.push_back("dialog closes");
        return std::string("folder");
      })));
  ASSERT_TRUE(bridge->Bind("quick", Typed([&] {
                             log.push_back("quick");
                             return std::string("quick");
                           })));
  bridge->Navigating(kPage);
  bridge->Receive(CallText(token, 1, "dialog", json::array()), kPage, Recorder(&log));
  host.queue->Push([&] { log.push_back("dispatched after"); });
  host.Loop();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "dialog opens",
                     "dialog closes",
                     "dispatched",
                     "quick",
                     R"(reply {"i":1,"v":"folder"})",
                     "dispatched after",
                     R"(reply {"i":2,"v":"quick"})",
                 }));
}

TEST(BridgeTest, NothingDeferredRunsOnceTheQueueIsClosed) {
  FakeHost host;
  auto bridge = host.MakeBridge();
  int ran = 0;
  ASSERT_TRUE(bridge->Bind("report", Typed([&] { ++ran; })));
  bridge->Navigating(kPage);
  auto kept = std::make_shared<int>(0);
  bridge->Receive(CallText(bridge->token(), 1, "report", json::array()), kPage,
                  [kept](const std::string& text) { ADD_FAILURE() << "answered: " << text; });
  EXPECT_EQ(ran, 1);
  host.queue->Close();
  host.Loop();
  EXPECT_EQ(kept.use_count(), 1) << "a dropped answer is kept";
}

// ---- The dispatch queue ------------------------------------------------------

TEST(DispatchQueueTest, HoldingAndClosingStopWhatIsQueued) {
  FakeHost host;
  std::vector<int> ran;
  host.queue->Push([&] { ran.push_back(1); });
  host.queue->SetHeld(true);
  host.queue->Push([&] { ran.push_back(2); });
  host.Loop();
  EXPECT_EQ(ran, std::vector<int>{});
  host.queue->SetHeld(false);  // wakes the host again
  host.Loop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // What is dropped is destroyed outside the queue's lock: a function whose
  // destruction queues another does not deadlock.
  struct PushOnDestruction {
    std::shared_ptr<DispatchQueue> queue;
    ~PushOnDestruction() {
      if (queue) queue->Push([] {});
    }
  };
  // Only the queued functions hold them, so they go with the functions.
  auto queued = std::make_shared<PushOnDestruction>();
  auto late = std::make_shared<PushOnDestruction>();
  queued->queue = late->queue = host.queue;
  host.queue->Push([queued = std::move(queued), &ran] { ran.push_back(3); });
  host.queue->Close();
  host.queue->Push([late = std::move(late), &ran] { ran.push_back(4); });
  host.queue->Push(nullptr);
  host.Loop();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A round runs what was queued when it began; what those functions queue
// waits for the next round, which the round asks for itself.
TEST(DispatchQueueTest, EachRoundRunsWhatWasQueuedWhenItBegan) {
  FakeHost host;
  std::vector<std::string> ran;
  host.queue->Push([&] {
    ran.push_back("a");
    host.queue->Push([&] { ran.push_back("c"); });
  });
  host.queue->Push([&] { ran.push_back("b"); });
  ASSERT_TRUE(host.woken.exchange(false));
  EXPECT_TRUE(host.queue->RunQueued());
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(host.queue->RunQueued());
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  // Idle now: the next push wakes the host.
  EXPECT_FALSE(host.woken);
  host.queue->Push([&] { ran.push_back("d"); });
  EXPECT_TRUE(host.woken);
}

}  // namespace
}  // namespace webview
