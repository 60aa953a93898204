// Tests of the web view host. The decoding rules of bind.h are checked
// directly; everything else runs the real window under a private Xvfb with a
// real page served over HTTP on 127.0.0.1, and the page reports back through
// a binding of its own.
#include "webview/webview.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/xvfb.h"
#include "webview/bind.h"

namespace webview {
namespace {

using nlohmann::json;

// ---- Typed bindings without a window -------------------------------------

TEST(TypedBindingTest, DecodesArgumentsAsEncodingJsonDoes) {
  // The result repeats what was decoded, so a case can tell from one string that both arguments
  // arrived in order: ["C:/Games", true] gives "C:/Games+desktop".
  Binding install =
      Typed([](std::string folder, bool desktop) { return folder + (desktop ? "+desktop" : ""); });
  // The parameter type sets the accepted range and the type named in the rejection: int here and
  // int64_t in the next binding, so 4294967296 is refused by this one.
  Binding count = Typed([](int n) { return n * 2; });
  Binding wide = Typed([](int64_t n) { return n; });
  Binding real = Typed([](double d) { return d; });
  // Copies the decoded map back into json so that a case can compare it with a literal. A null
  // member shows up as 0, because the decoded element keeps its zero value.
  Binding options = Typed([](std::map<std::string, int64_t> m) {
    json out = json::object();
    for (auto& [k, v] : m) out[k] = v;
    return out;
  });
  Binding any = Typed([](json j) { return j; });

  // One row of the table. `args` is the whole argument list as the page would send it, so it has
  // to be a JSON array for the call to be accepted. `fn` points at one of the bindings above,
  // which outlive the table.
  struct Case {
    const char* name;
    Binding* fn;
    json args;
    json want;          // the value, when `error` is empty
    std::string error;  // the rejection text
  };
  // In these literals a braced list becomes an object when each of its elements is a pair that
  // starts with a string, and an array otherwise. So {{{"fps", 60}, {"vsync", 0}}} is one map
  // argument inside an argument list, while {{1, 2}} is one array argument. The lowest int64 is
  // written as a subtraction because its magnitude does not fit a long long literal, and
  // 9223372036854775808, one past the top of the range, is parsed from text for the same reason.
  std::vector<Case> cases = {
      {"strings and bools", &install, {"C:/Games", true}, "C:/Games+desktop", ""},
      {"null leaves zero values", &install, {nullptr, nullptr}, "", ""},
      {"too few", &install, {"C:/Games"}, nullptr, "function arguments mismatch"},
      {"too many", &install, {"C:/Games", true, 1}, nullptr, "function arguments mismatch"},
      {"not an array", &install, json::object(), nullptr, "function arguments mismatch"},
      {"string for bool",
       &install,
       {"x", "true"},
       nullptr,
       "json: cannot unmarshal string into Go value of type bool"},
      {"number for string",
       &install,
       {5, true},
       nullptr,
       "json: cannot unmarshal number into Go value of type string"},
      {"integer", &count, {21}, 42, ""},
      {"fraction for int",
       &count,
       {1.5},
       nullptr,
       "json: cannot unmarshal number 1.5 into Go value of type int"},
      {"beyond int",
       &count,
       {4294967296LL},
       nullptr,
       "json: cannot unmarshal number 4294967296 into Go value of type int"},
      {"below int",
       &count,
       {-2147483649LL},
       nullptr,
       "json: cannot unmarshal number -2147483649 into Go value of type int"},
      {"bool for int",
       &count,
       {true},
       nullptr,
       "json: cannot unmarshal bool into Go value of type int"},
      {"string for int",
       &count,
       {"3"},
       nullptr,
       "json: cannot unmarshal string into Go value of type int"},
      {"int64 keeps every digit",
       &wide,
       {-9223372036854775807LL - 1},
       -9223372036854775807LL - 1,
       ""},
      {"beyond int64", &wide, json::parse("[9223372036854775808]"), nullptr,
       "json: cannot unmarshal number 9223372036854775808 into Go value of type int64"},
      {"double takes integers", &real, {3}, 3.0, ""},
      {"double takes fractions", &real, {0.25}, 0.25, ""},
      {"array for double",
       &real,
       {json::array()},
       nullptr,
       "json: cannot unmarshal array into Go value of type float64"},
      {"map", &options, {{{"fps", 60}, {"vsync", 0}}}, {{"fps", 60}, {"vsync", 0}}, ""},
      {"map null value", &options, {{{"fps", nullptr}}}, {{"fps", 0}}, ""},
      {"map fraction",
       &options,
       {{{"fps", 60}, {"gamma", 1.5}}},
       nullptr,
       "json: cannot unmarshal number 1.5 into Go value of type int64"},
      {"array for map",
       &options,
       {{1, 2}},
       nullptr,
       "json: cannot unmarshal array into Go value of type map[string]int64"},
      {"json passes through", &any, {{{"a", {1, "b"}}}}, {{"a", {1, "b"}}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds either the value or the rejection. The ASSERT in each branch comes first because
    // reading the side that is not set would be invalid, and its message prints that other side to
    // explain the failure.
    common::Result<json> got = (*c.fn)(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->dump();
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// A function without a result and a Status that is Ok both reach the page as null. A failed Status
// or Result becomes a rejection with its text, and a Result that holds a value is encoded as that
// value alone.
TEST(TypedBindingTest, EncodesEveryKindOfResult) {
  // Shared by `none` and `status_ok`, so calling each of them once must leave 2 here. It is reset
  // further down to prove that a refused call leaves it alone.
  int ran = 0;
  Binding none = Typed([&] { ++ran; });
  Binding status_ok = Typed([&]() -> common::Status {
    ++ran;
    return common::Ok();
  });
  Binding status_err = Typed([]() -> common::Status { return common::Fail("the disk is full"); });
  Binding result_ok = Typed([]() -> common::Result<std::string> { return std::string("ok"); });
  Binding result_err = Typed([]() -> common::Result<int> { return common::Fail("not now"); });
  Binding object = Typed([] { return json{{"online", true}, {"ms", 12}}; });

  // An empty array is the argument list of a function without parameters.
  EXPECT_EQ(none(json::array()).value(), nullptr);
  EXPECT_EQ(status_ok(json::array()).value(), nullptr);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(status_err(json::array()).error().text(), "the disk is full");
  EXPECT_EQ(result_ok(json::array()).value(), "ok");
  EXPECT_EQ(result_err(json::array()).error().text(), "not now");
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(object(json::array()).value(), (json{{"online", true}, {"ms", 12}}));
  // A function pointer binds as well as a lambda.
  Binding plain = Typed(+[](int a, int b) { return a + b; });
  // json{2, 3} is the array [2, 3], so its elements become a and b and the sum is 5.
  EXPECT_EQ(plain(json{2, 3}).value(), 5);
  // The function does not run when its arguments are refused.
  ran = 0;
  // One argument for a function that takes none: the count is checked before the call, so `ran`
  // stays 0.
  EXPECT_FALSE(none(json{1}).has_value());
  EXPECT_EQ(ran, 0);
}

// ---- The real window -------------------------------------------------------

// A page server on 127.0.0.1 that serves fixed documents and logs requests.
class PageServer {
 public:
  // Registers the handlers and binds the port, but answers nothing until Start. Since the port is
  // known from here on, a test can put Origin() or Url() into its pages and redirects before the
  // server runs.
  PageServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test reads the log, hence the lock. It
        // covers `hits_` alone; the page and redirect maps need none because they no longer change
        // once the server has started.
        std::lock_guard lock(mu_);
        hits_.push_back(req.path);
      }
      // Redirects are looked up before pages, so a path that is in both maps redirects.
      auto redirect = redirects_.find(req.path);
      if (redirect != redirects_.end()) {
        res.set_redirect(redirect->second);
        return;
      }
      auto page = pages_.find(req.path);
      if (page == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(page->second, "text/html; charset=utf-8");
    });
    // Any path accepts a POST. The "POST " prefix in the log tells a submitted form from a plain
    // page request, so a test that expects an empty log notices either kind.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      hits_.push_back("POST " + req.path);
      res.set_content("<p>posted</p>", "text/html");
    });
    // No keep-alive, so that stopping the server need not wait for idle
    // connections to time out.
    server_.set_keep_alive_max_count(1);
    // Lets the system choose a free port, so several servers can live side by side. Each then has
    // an origin of its own, since the port is part of the origin. A failed bind leaves a value
    // that valid() turns down.
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  ~PageServer() {
    // Stopping makes the listening call return, which lets the join finish. The thread uses
    // `server_`, so it has to end before the members are destroyed. If Start was never called
    // there is no thread to join.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Pages and redirects must be set before Start.
  void Page(const std::string& path, const std::string& body) {
    // The body is wrapped into a full document that declares UTF-8. Setting the same path again
    // replaces the page.
    pages_[path] =
        "<!doctype html><html><head><meta charset=utf-8></head><body>" + body + "</body></html>";
  }
  void Redirect(const std::string& path, const std::string& to) { redirects_[path] = to; }
  void Start() {
    // The listening call blocks, so it gets a thread of its own. The wait below returns once the
    // server is running, so that a page load or a stop cannot come before it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return Origin() + path; }
  std::vector<std::string> Hits() {
    // Returns a copy made under the lock, so the caller can compare it while requests still
    // arrive.
    std::lock_guard lock(mu_);
    return hits_;
  }
  bool valid() const { return port_ > 0; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::string> redirects_;
  std::mutex mu_;
  std::vector<std::string> hits_;
};

// Each test sets up its pages, starts `server_`, calls MakeHost, adds its bindings and then
// navigates and runs the loop. The page answers through `report`, and the test's `on_report_`
// decides when to end the loop. The X server is shared by the whole suite, while the page server
// and host belong to one test.
class WebViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The pointer is released and never deleted, which keeps the display up after the last test.
    // `xvfb_error_` is set only when this fails, and SetUp reads it only in that case.
    xvfb_ = testsupport::Xvfb::Start(&error).release();
    if (xvfb_ == nullptr) xvfb_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    // The display stays open for the rest of the process (GTK keeps its
    // connection); the server ends with the process.
  }

  // A fatal failure here makes gtest skip the test body, so tests can rely on a display and a
  // bound port.
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr) << "cannot start Xvfb for the window tests: " << *xvfb_error_;
    ASSERT_TRUE(server_.valid());
  }

  // Creates the host for `server_`, binds `report`, which the pages use to
  // send results (as report(value)), and keeps what they send.
  void MakeHost(Options options = {}) {
    // The page server's own origin, port included, is the default, so a second PageServer counts
    // as foreign even though it has the same address.
    if (options.allowed_origin.empty()) options.allowed_origin = server_.Origin();
    options.title = "Quillfen test";
    options.width = 480;
    options.height = 320;
    // A callback supplied by the test is kept. The default one records the address before it calls
    // `on_foreign_`, so that the hook already finds it in `foreign_`.
    if (!options.on_foreign_navigation) {
      options.on_foreign_navigation = [this](const std::string& url) {
        foreign_.push_back(url);
        on_foreign_();
      };
    }
    host_ = Create(options);
    ASSERT_NE(host_, nullptr) << "no web view host on display " << xvfb_->display();
    ASSERT_TRUE(host_->Bind("report", [this](const json& args) -> common::Result<json> {
      // A single argument is stored without its argument list: report([480, 320]) arrives as
      // [[480, 320]] and is kept as [480, 320]. Any other number of arguments is kept as the whole
      // array.
      reports_.push_back(args.size() == 1 ? args[0] : args);
      // Runs after the value has been stored, so a hook can go by reports_.size(). The hook is
      // looked up at each call, which lets a test set it after MakeHost.
      on_report_(reports_.back());
      return json(nullptr);
    }));
  }

  // Runs the loop until something calls Terminate, with a watchdog that
  // ends it (and fails the test) should the page never get there.
  void RunLoop(int seconds = 30) {
    // This flag and `watch` live on the stack and the timer holds a pointer to them, so the timer
    // must be gone before this function returns.
    bool timed_out = false;
    struct Watch {
      Host* host;
      bool* flag;
    } watch{host_.get(), &timed_out};
    guint id = g_timeout_add_seconds(
        seconds,
        [](gpointer p) -> gboolean {
          auto* w = static_cast<Watch*>(p);
          *w->flag = true;
          w->host->Terminate();
          return G_SOURCE_REMOVE;
        },
        &watch);
    host_->Run();
    // After a timeout the source has already removed itself by returning G_SOURCE_REMOVE, and
    // removing it a second time would make GLib complain about an unknown id.
    if (!timed_out) g_source_remove(id);
    EXPECT_FALSE(timed_out) << "the loop did not end within " << seconds << " s";
  }

  // The web view is the direct child of the host's window, so this works only while that window
  // exists.
  WebKitWebView* View() {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(host_->Window()));
    return WEBKIT_WEB_VIEW(child);
  }

  static testsupport::Xvfb* xvfb_;
  static std::string* xvfb_error_;

  // Declared before `host_` and therefore destroyed after it: the page server is still there while
  // the host shuts down.
  PageServer server_;
  std::unique_ptr<Host> host_;
  std::vector<json> reports_;
  // Starts as a function that does nothing, because the `report` binding calls it without testing
  // for an empty one. The same goes for `on_foreign_`.
  std::function<void(const json&)> on_report_ = [](const json&) {};
  std::vector<std::string> foreign_;
  std::function<void()> on_foreign_ = [] {};
};

testsupport::Xvfb* WebViewTest::xvfb_ = nullptr;
std::string* WebViewTest::xvfb_error_ = nullptr;

TEST_F(WebViewTest, PageCallsResolveWithValuesAndRejectWithTexts) {
  server_.Page("/", R"(<script>
    const cases = [
      ['echo', ['tarnwick', 7]],
      ['echo', ['\u00e9\u2603', -9007199254740991]],
      ['nothing', []],
      ['fails', []],
      ['install', ['C:/Games', true]],
      ['install', ['C:/Games']],
      ['install', ['C:/Games', 'yes']],
      ['count', [1.5]],
      ['count', [2]],
      ['throws', []],
    ];
    (async () => {
      const out = [];
      for (const [name, args] of cases) {
        try {
          out.push({ok: true, v: await window[name](...args)});
        } catch (e) {
          out.push({ok: false, e: e, type: typeof e});
        }
      }
      report(out);
    })();
  </script>)");
  server_.Start();
  MakeHost();
  // The bindings are added before Navigate, because the page calls them as soon as its script
  // runs.
  ASSERT_TRUE(Bind(*host_, "echo", [](std::string s, int64_t n) {
    return json{{"s", s}, {"n", n}};
  }));
  ASSERT_TRUE(Bind(*host_, "nothing", [] {}));
  ASSERT_TRUE(Bind(*host_, "fails", []() -> common::Result<int> {
    return common::Fail("Cannot reach the update server");
  }));
  ASSERT_TRUE(Bind(*host_, "install", [](std::string folder, bool desktop) {
    return std::string(desktop ? "" : "no desktop");
  }));
  ASSERT_TRUE(Bind(*host_, "count", [](int n) { return n + 1; }));
  // Bound on the host directly, without the typed wrapper, so it gets the raw argument list. What
  // it throws must come back as a rejection with the exception's text and not unwind through the
  // loop.
  ASSERT_TRUE(host_->Bind("throws", [](const json&) -> common::Result<json> {
    throw std::runtime_error("out of cheese");
  }));
  // A name can be bound once.
  EXPECT_FALSE(Bind(*host_, "count", [](int n) { return n; }));
  // The page reports once, after its last case, so the first report ends the loop.
  on_report_ = [this](const json&) { host_->Terminate(); };
  host_->Navigate(server_.Url("/"));
  RunLoop();

  ASSERT_EQ(reports_.size(), 1u);
  // In the order of the page's `cases`. Case 8 also shows that the refused second binding of
  // "count" changed nothing: 2 gives 3 from the first function, where the second would give 2.
  json want = json::parse(R"([
    {"ok": true, "v": {"s": "tarnwick", "n": 7}},
    {"ok": true, "v": {"s": "\u00e9\u2603", "n": -9007199254740991}},
    {"ok": true, "v": null},
    {"ok": false, "e": "Cannot reach the update server", "type": "string"},
    {"ok": true, "v": ""},
    {"ok": false, "e": "function arguments mismatch", "type": "string"},
    {"ok": false, "e": "json: cannot unmarshal string into Go value of type bool", "type": "string"},
    {"ok": false, "e": "json: cannot unmarshal number 1.5 into Go value of type int", "type": "string"},
    {"ok": true, "v": 3},
    {"ok": false, "e": "out of cheese", "type": "string"}
  ])");
  ASSERT_TRUE(reports_[0].is_array());
  // The size has to match before the loop below indexes both arrays.
  ASSERT_EQ(reports_[0].size(), want.size()) << reports_[0].dump();
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(reports_[0][i], want[i]);
  }
}

TEST_F(WebViewTest, ReplyArrivesBehindWhatWasQueuedBeforeIt) {
  server_.Page("/", R"(<script>
    window.seen = [];
    slow().then(v => { seen.push(v); report(seen); });
  </script>)");
  server_.Start();
  MakeHost();
  // The test's own thread creates the host and runs the loop, so it is the one where bound
  // functions are expected to run.
  std::thread::id window_thread = std::this_thread::get_id();
  bool on_window_thread = false;
  ASSERT_TRUE(Bind(*host_, "slow", [&] {
    on_window_thread = std::this_thread::get_id() == window_thread;
    // Queued from another thread while the function still runs. The pause
    // gives a reply that jumped the queue time to reach the page first.
    std::thread([&] {
      // The join that follows makes sure this function is in the queue before "slow" returns. The
      // reply can only be queued later, so the page must see 'A' first.
      host_->Dispatch([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        host_->Eval("seen.push('A')");
      });
    }).join();
    return std::string("reply");
  }));
  on_report_ = [this](const json&) { host_->Terminate(); };
  host_->Navigate(server_.Url("/"));
  RunLoop();
  EXPECT_TRUE(on_window_thread);
  ASSERT_EQ(reports_.size(), 1u);
  // The page appends the reply itself and then reports, so the array shows the order in which the
  // two reached it: a reply that went ahead would give ["reply"] alone.
  EXPECT_EQ(reports_[0], json({"A", "reply"}));
}

// A bound function that runs a loop of its own (as a folder dialog does)
// still holds the window: queued functions and further page calls wait
// until it has returned.
TEST_F(WebViewTest, BoundFunctionWithANestedLoopRunsAlone) {
  // Both calls are made by the same script, so "quick" is already on its way while "dialog" still
  // runs. The page reports once both promises have resolved, in the order in which they did.
  server_.Page("/", R"(<script>
    const done = [];
    const finish = (v) => { done.push(v); if (done.length === 2) report(done); };
    dialog().then(finish);
    quick().then(finish);
  </script>)");
  server_.Start();
  MakeHost();
  std::vector<std::string> order;
  ASSERT_TRUE(Bind(*host_, "dialog", [&] {
    order.push_back("dialog opens");
    // Joined at once, so the function is certainly queued before the nested loop starts and has
    // the whole of that loop in which it could wrongly run.
    std::thread([&] { host_->Dispatch([&] { order.push_back("dispatched"); }); }).join();
    // A null context means the default one, which GTK uses as well, so the nested loop handles the
    // same events as the window's own loop.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Keeps the nested loop going for 300 ms and then ends it, which leaves time for the
    // dispatched function and the page's second call to turn up.
    g_timeout_add(
        300,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    order.push_back("dialog closes");
    return std::string("folder");
  }));
  ASSERT_TRUE(Bind(*host_, "quick", [&] {
    order.push_back("quick");
    return std::string("quick");
  }));
  on_report_ = [this](const json&) { host_->Terminate(); };
  host_->Navigate(server_.Url("/"));
  RunLoop();
  // "dispatched" and "quick" must both come after "dialog closes". Had the nested loop let either
  // through, it would stand between the two dialog entries.
  EXPECT_EQ(order,
            (std::vector<std::string>{"dialog opens", "dialog closes", "dispatched", "quick"}));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], json({"folder", "quick"}));
}

TEST_F(WebViewTest, DispatchFromManyThreadsRunsInOrderOnTheWindowThread) {
  server_.Page("/", "<p>idle</p>");
  server_.Start();
  MakeHost();
  host_->Navigate(server_.Url("/"));
  // 8 threads with 250 functions each make 2000 calls, and the last of them to run ends the loop.
  constexpr int kThreads = 8;
  constexpr int kEach = 250;
  std::thread::id window_thread = std::this_thread::get_id();
  // One list per thread. This and both counters are plain variables because the dispatched
  // functions, which change them, are all expected on the window thread; the test reads them after
  // the loop has ended.
  std::vector<std::vector<int>> seen(kThreads);
  int off_thread = 0;
  int total = 0;
  // Holds the threads back until all of them exist, so that they compete for the queue and do not
  // run one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop variable moves on while the thread runs. The
    // dispatched function below copies `t` and `i` for the same reason.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        host_->Dispatch([&, t, i] {
          if (std::this_thread::get_id() != window_thread) ++off_thread;
          seen[t].push_back(i);
          if (++total == kThreads * kEach) host_->Terminate();
        });
      }
    });
  }
  // Set before RunLoop, so some functions may be queued before the loop is entered; they have to
  // run as well.
  go = true;
  RunLoop();
  for (auto& th : threads) th.join();
  EXPECT_EQ(off_thread, 0);
  EXPECT_EQ(total, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    // Order is promised within one thread only: each list must read 0, 1, 2 and so on, while
    // nothing is checked about how the threads interleave.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST_F(WebViewTest, NothingRunsAfterTerminateOrAfterRunHasReturned) {
  server_.Start();
  MakeHost();
  // Each group of functions adds a different amount, so the sum tells which of them ran: 1 is the
  // one before Terminate, 101 would include the one queued behind it, and 1000 or more one
  // dispatched after Run.
  int ran = 0;
  host_->Dispatch([&] { ++ran; });
  host_->Dispatch([&] { host_->Terminate(); });
  host_->Dispatch([&] { ran += 100; });  // queued behind Terminate
  RunLoop();
  EXPECT_EQ(ran, 1);

  // After Run: dropped, from this thread and from others, without running.
  host_->Dispatch([&] { ran += 1000; });
  std::thread([&] { host_->Dispatch([&] { ran += 1000; }); }).join();
  // Turns the main context by hand without blocking, so that a function that was kept by mistake
  // gets its chance to run and be noticed. It stops early when nothing is pending, and after 50
  // turns at the latest.
  for (int i = 0; i < 50 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran, 1);
  // Destroyed here, while `ran` is still in scope, because the dispatched functions refer to it.
  host_.reset();
}

TEST_F(WebViewTest, TerminateBeforeRunMakesRunReturn) {
  server_.Start();
  MakeHost();
  // The request has to be remembered until Run starts. If it were lost, the loop would go on until
  // the watchdog ended it and failed the test.
  host_->Terminate();
  RunLoop();
}

TEST_F(WebViewTest, ClosingTheWindowEndsRun) {
  server_.Page("/", "<script>report('loaded')</script>");
  server_.Start();
  MakeHost();
  // The way a window manager asks a window to close: a delete event.
  on_report_ = [this](const json&) {
    // Dispatched and not called directly, so that the window closes after the `report` call has
    // returned and not in the middle of it.
    host_->Dispatch([this] { gtk_window_close(GTK_WINDOW(host_->Window())); });
  };
  host_->Navigate(server_.Url("/"));
  RunLoop();
  EXPECT_EQ(reports_, std::vector<json>{"loaded"});
  // Once the user has closed the window the host lives on without one, and Window() says so with
  // null.
  EXPECT_EQ(host_->Window(), nullptr);
  // Calls after the window is gone are harmless.
  host_->Eval("1");
  host_->Present();
  bool ran = false;
  host_->Dispatch([&] { ran = true; });
  for (int i = 0; i < 50 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran) << "a function dispatched after Run ran";
  host_.reset();
}

// The page's own process, found among this process's descendants.
std::vector<pid_t> WebProcesses() {
  // One pass over /proc fills both maps, and the search for the page's process starts only when
  // they are complete, because a parent may be listed after its child.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.empty() || !isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and the read; it is then left out.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold spaces, so split at the last ')'.
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skips the ')' and the space after it. For "412 (Web Content) S 400 1" the rest is "S 400 1",
    // which gives state S and parent 400.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(pid)] = ppid;
    name[std::stoi(pid)] = line.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> found;
  for (auto& [pid, comm] : name) {
    // The kernel cuts process names to 15 characters, which is why the last letter is missing.
    // rfind with position 0 is a test for a prefix.
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    // Climbs from parent to parent until it meets this process or reaches the top. A pid that is
    // not in the map yields 0, which also ends the climb.
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

TEST_F(WebViewTest, PageComesBackWhenItsProcessDies) {
  server_.Page("/", "<script>report('loaded')</script>");
  server_.Start();
  MakeHost();
  on_report_ = [this](const json&) {
    // The first report comes from the original page and the second from the one loaded after the
    // kill. If the page never came back, the watchdog would end the loop.
    if (reports_.size() == 1) {
      std::vector<pid_t> pids = WebProcesses();
      // Exactly one match is required, so that the signal cannot go to some other process. A
      // failure leaves only this callback, and the watchdog then ends the loop.
      ASSERT_EQ(pids.size(), 1u) << "cannot tell the page's process";
      kill(pids[0], SIGKILL);
    } else {
      host_->Terminate();
    }
  };
  host_->Navigate(server_.Url("/"));
  RunLoop();
  EXPECT_EQ(reports_, (std::vector<json>{"loaded", "loaded"}));
}

TEST_F(WebViewTest, WindowIsShownCentredUnderItsTitle) {
  server_.Page("/", "<script>report([innerWidth, innerHeight])</script>");
  server_.Start();
  MakeHost();
  on_report_ = [this](const json&) { host_->Terminate(); };
  host_->Navigate(server_.Url("/"));
  RunLoop();
  ASSERT_EQ(reports_.size(), 1u);
  // The size in the options is that of the page's content area, without any window frame.
  EXPECT_EQ(reports_[0], json({480, 320}));
  // As another program (e.g. a second launcher start) would find it.
  EXPECT_EQ(std::system("xdotool search --onlyvisible --name '^Quillfen test$' >/dev/null"), 0);
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(host_->Window()));
  GdkRectangle frame{};
  // Takes the frame along with the content, since the window as a whole is what should be centred.
  gdk_window_get_frame_extents(window, &frame);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  // The division drops half pixels on both sides, so a difference of up to 2 pixels is accepted.
  EXPECT_NEAR(frame.x + frame.width / 2, screen.x + screen.width / 2, 2);
  EXPECT_NEAR(frame.y + frame.height / 2, screen.y + screen.height / 2, 2);
}

TEST_F(WebViewTest, FixedSizeGivesThePageThatContentArea) {
  server_.Page("/", "<script>report([innerWidth, innerHeight])</script>");
  server_.Start();
  MakeHost();
  // Called before the page loads, so the page's first measurement already shows the new size and
  // not the 480 by 320 from MakeHost.
  host_->SetSize(640, 400, kHintFixed);
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(host_->Window())));
  on_report_ = [this](const json&) { host_->Terminate(); };
  host_->Navigate(server_.Url("/"));
  RunLoop();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], json({640, 400}));
  // Asks whether the view is the focus widget within its window; this does not depend on the
  // window having the keyboard focus of the display.
  EXPECT_TRUE(gtk_widget_is_focus(GTK_WIDGET(View())));
}

// With a user-data folder the view's profile lives there and survives the
// host; a second host on the same folder sees what the first one stored.
TEST_F(WebViewTest, ProfileLivesInTheUserDataFolder) {
  // The page reads the old values before it stores new ones, so each round reports what the round
  // before left behind. Without max-age the cookie would last for the session only and not be
  // written to disk. Both rounds use the same server, because localStorage belongs to an origin,
  // port included.
  server_.Page("/", R"(<script>
    const before = [document.cookie, localStorage.getItem('k')];
    document.cookie = 'seen=1; max-age=3600';
    localStorage.setItem('k', 'v');
    report(before);
  </script>)");
  server_.Start();
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char folder_template[] = "/tmp/quillfen-webview-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  // A subfolder that does not exist yet, so the host has to create it.
  std::string folder = std::string(folder_template) + "/WebView2";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("host " + std::to_string(round + 1));
    Options options;
    options.user_data_dir = folder;
    MakeHost(options);
    on_report_ = [this](const json&) { host_->Terminate(); };
    host_->Navigate(server_.Url("/"));
    RunLoop();
    // The first host must be gone before the second opens the same folder; only then does the
    // second round show what was kept on disk.
    host_.reset();
  }
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0], json({"", nullptr}));
  EXPECT_EQ(reports_[1], json({"seen=1", "v"}));
  EXPECT_TRUE(std::filesystem::exists(folder + "/data/cookies.sqlite"));
  // `folder_template` holds the parent folder by now, so the profile goes with it.
  std::filesystem::remove_all(folder_template);
}

// Each case starts on our page, tries to leave it for another server's
// page, and must stay: the foreign page is never requested, the attempt is
// reported, and our page still answers afterwards.
TEST_F(WebViewTest, ForeignNavigationsAreRefusedAndReported) {
  PageServer foreign;
  // Should this page ever load, it gives itself away: it calls `report` if that exists, and also
  // posts a made-up message straight to the host's channel. Either call would change the reports
  // that are checked below.
  foreign.Page("/evil", R"(<script>
    if (window.report) report('foreign page reached a binding');
    try {
      window.webkit.messageHandlers.quillfenHost.postMessage(
          JSON.stringify({t: 'guess', n: 'report', a: ['forged']}));
    } catch (e) {}
  </script>)");
  ASSERT_TRUE(foreign.valid());
  foreign.Start();
  std::string evil = foreign.Url("/evil");

  // `reported` is the address that the host must hand to on_foreign_navigation. For the redirect
  // this is the foreign target and not /away, because /away is on our own origin and may be
  // requested.
  struct Case {
    const char* name;
    std::string script;  // run on our page once it has loaded
    std::string reported;
  };
  std::vector<Case> cases = {
      {"link click",
       "var a = document.createElement('a'); a.href = '" + evil +
           "'; document.body.appendChild(a); a.click();",
       evil},
      {"location assignment", "location.href = '" + evil + "';", evil},
      {"window.open", "window.open('" + evil + "');", evil},
      {"link to a new window",
       "var a = document.createElement('a'); a.href = '" + evil +
           "'; a.target = '_blank'; document.body.appendChild(a); a.click();",
       evil},
      {"form post",
       "var f = document.createElement('form'); f.method = 'post'; f.action = '" + evil +
           "'; document.body.appendChild(f); f.submit();",
       evil},
      {"redirect", "location.href = '/away';", evil},
  };
  server_.Page("/", "<script>report('ours')</script>");
  server_.Redirect("/away", evil);
  server_.Start();

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    foreign_.clear();
    // Each case gets a new host, so a refused attempt cannot affect the next one.
    MakeHost();
    // Once our page is up, try to leave it; once the attempt is reported,
    // ask our page (still there) where it is.
    on_report_ = [&](const json& r) {
      // "ours" means the page is up and can run the attempt; an array is its answer after the
      // refusal. Any other report, such as one from the foreign page, is merely recorded and then
      // fails the checks below.
      if (r == "ours") {
        host_->Eval(c.script);
      } else if (r.is_array()) {
        host_->Terminate();
      }
    };
    // Runs once the host has reported the attempt. The script asks the page for its address, which
    // proves both that it was not replaced and that its bindings still work.
    on_foreign_ = [&] { host_->Eval("report([location.href, 'still here'])"); };
    host_->Navigate(server_.Url("/"));
    RunLoop(20);
    // Exactly one entry: an attempt must not be reported twice.
    EXPECT_EQ(foreign_, std::vector<std::string>{c.reported});
    ASSERT_EQ(reports_.size(), 2u) << json(reports_).dump();
    EXPECT_EQ(reports_[0], "ours");
    EXPECT_EQ(reports_[1], json({server_.Url("/"), "still here"}));
    host_.reset();
  }
  // Checked once for all cases. The server logs GET and POST alike, so the form case is covered
  // too.
  EXPECT_EQ(foreign.Hits(), std::vector<std::string>{}) << "a foreign page was requested";
}

// The message channel itself is visible to every frame; only calls made
// through the bound functions of our top frame may run anything. A frame
// of another origin is not loaded at all.
TEST_F(WebViewTest, OnlyOurTopFrameCanCallBindings) {
  PageServer foreign;
  // If this frame ran, its message would end up in the `messages` that our page reports.
  foreign.Page("/frame", "<script>parent.postMessage('foreign frame ran', '*')</script>");
  ASSERT_TRUE(foreign.valid());
  foreign.Start();
  // The sandbox allows scripts but not the same origin, so the first frame counts as a foreign
  // origin although its text is ours. It posts "sandbox done" whether its forged call resolves or
  // rejects, so the page does not wait in vain. Our page then sends a forged call with a wrong
  // token from the top frame, where only the token is wrong, and reports through the proper
  // function.
  server_.Page("/", R"(
    <iframe sandbox="allow-scripts" srcdoc="<script>
      var h = window.webkit.messageHandlers.quillfenHost;
      h.postMessage(JSON.stringify({t: '', n: 'report', a: ['forged by a sandboxed frame']}))
        .then(function () { parent.postMessage('sandbox done', '*'); },
              function () { parent.postMessage('sandbox done', '*'); });
    </script>"></iframe>
    <iframe src=")" + foreign.Url("/frame") +
                        R"("></iframe>
    <script>
      const messages = [];
      addEventListener('message', async (e) => {
        messages.push(e.data);
        if (e.data !== 'sandbox done') return;
        const h = window.webkit.messageHandlers.quillfenHost;
        const forged = await h.postMessage(
            JSON.stringify({t: 'not the token', n: 'report', a: ['forged by our page']}));
        report({messages, forged: String(forged)});
      });
    </script>)");
  server_.Start();
  MakeHost();
  on_report_ = [this](const json&) { host_->Terminate(); };
  host_->Navigate(server_.Url("/"));
  RunLoop(20);
  // A forged call that got through would have added a report of its own, and as the first one it
  // would have ended the loop.
  ASSERT_EQ(reports_.size(), 1u) << json(reports_).dump();
  // The forged call from our page resolves to undefined: it is ignored without an error that would
  // tell the sender why.
  EXPECT_EQ(reports_[0], (json{{"messages", {"sandbox done"}}, {"forged", "undefined"}}));
  EXPECT_EQ(foreign.Hits(), std::vector<std::string>{}) << "a foreign frame was requested";
}

// A right click (a real pointer event through the X server) shows no menu
// and so offers no "Inspect Element" unless debug is on.
TEST_F(WebViewTest, DeveloperToolsOnlyWithDebug) {
  // The contextmenu listener tells that the click really reached the page, so a menu that was not
  // requested cannot be put down to a click that missed.
  server_.Page("/", R"(<script>
    addEventListener('contextmenu', () => report('contextmenu'));
    report('ours');
  </script>)");
  server_.Start();
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    reports_.clear();
    Options options;
    options.debug = debug;
    MakeHost(options);
    WebKitSettings* settings = webkit_web_view_get_settings(View());
    EXPECT_EQ(webkit_settings_get_enable_developer_extras(settings), debug);

    // Seen only when the host lets the menu through; returning TRUE keeps
    // the menu itself from popping up and grabbing the pointer.
    struct Menu {
      // Lives for one round of the loop. The signal handler below keeps a pointer to it, so the
      // host is reset before the round ends.
      bool requested = false;
      bool inspect = false;
    } menu;
    // Connected after the host has been created, so a handler of the host's own comes first, and
    // one that returns TRUE ends the signal before it gets here.
    g_signal_connect(View(), "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* m, GdkEvent*,
                                    WebKitHitTestResult*, gpointer p) -> gboolean {
                       auto* menu = static_cast<Menu*>(p);
                       menu->requested = true;
                       for (GList* l = webkit_context_menu_get_items(m); l; l = l->next) {
                         auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
                         // Goes by the item's stock action and not by its label, which depends on
                         // the language.
                         if (webkit_context_menu_item_get_stock_action(item) ==
                             WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
                           menu->inspect = true;
                       }
                       return TRUE;
                     }),
                     &menu);
    // Leads the page through three steps: "ours" triggers the click, "contextmenu" sends a further
    // script to the page, and "after" ends the loop.
    on_report_ = [&](const json& r) {
      if (r == "ours") {
        gint x = 0, y = 0;
        // Gives the view's position on the whole screen, which is what xdotool expects. 100 pixels
        // further in both directions is well inside the 480 by 320 page, and button 3 is the right
        // one.
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(View())), &x, &y);
        std::string cmd = "xdotool mousemove " + std::to_string(x + 100) + " " +
                          std::to_string(y + 100) + " click 3";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      } else if (r == "contextmenu") {
        // The menu request follows the DOM event; one more round trip
        // through the page makes sure it has been handled.
        host_->Eval("report('after')");
      } else if (r == "after") {
        host_->Terminate();
      }
    };
    host_->Navigate(server_.Url("/"));
    RunLoop(20);
    EXPECT_EQ(reports_, (std::vector<json>{"ours", "contextmenu", "after"}));
    // The menu gets through only with debug on, and then it must offer the inspector.
    EXPECT_EQ(menu.requested, debug);
    EXPECT_EQ(menu.inspect, debug);
    host_.reset();
  }
}

TEST(WebViewNoDisplayTest, CreateYieldsNoHostWithoutADisplay) {
  // In this style gtest starts the test program again for the child and does not merely fork, so
  // GTK state and threads from earlier tests are not carried over. The child removes both display
  // variables from its own environment and exits with 0 if Create returned null and with 1
  // otherwise.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process, where GTK has never been initialised.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        std::exit(Create(Options{}) == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace webview
