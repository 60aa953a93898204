// See launcher_fixture.h.
#include "launcher_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "common/strings.h"
#include "launcher/config.h"
#include "update/internal.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace launcher_test {

namespace fs = std::filesystem;

namespace {
constexpr char kHead[] = "window.onEvent && window.onEvent(";
}

// The wrapper is optional: a bridge script loses its head and closing parenthesis, while a line of
// the events file goes straight to the parser. Bad text gives a non-fatal test failure and an
// event with an empty name, so the caller carries on.
Event ParseEvent(const std::string& text) {
  std::string inner = text;
  if (inner.starts_with(kHead)) {
    inner = inner.substr(sizeof(kHead) - 1);
    if (!inner.empty() && inner.back() == ')') inner.pop_back();
  }
  // Brackets turn the two arguments into one JSON array: "news",{"n":1} becomes ["news",{"n":1}],
  // with pair[0] the name and pair[1] the data. The false argument makes a syntax error come back
  // as a discarded value, not as an exception.
  nlohmann::json pair = nlohmann::json::parse("[" + inner + "]", nullptr, false);
  if (pair.is_discarded() || pair.size() != 2 || !pair[0].is_string()) {
    ADD_FAILURE() << "not an event: " << text;
    return {};
  }
  return {pair[0].get<std::string>(), pair[1]};
}

std::vector<std::string> Messages(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // A state event without a message still adds an empty string, so the result has one entry for
    // each state event.
    if (e.name == "state") out.push_back(e.data.value("message", ""));
  }
  return out;
}

// A file that does not exist yet reads as no events, which lets callers poll before the launcher
// has written anything.
std::vector<Event> ReadEventsFile(const fs::path& file) {
  std::vector<Event> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(ParseEvent(line));
  }
  return out;
}

// The thread starts running Loop() during construction, so thread_ must stay the last member:
// everything Loop() touches has to be initialised before it.
RecordingHost::RecordingHost() : thread_([this] { Loop(); }) {}

RecordingHost::~RecordingHost() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void RecordingHost::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Reached with an empty queue only when stopping_ is set, so functions queued before the
    // destructor still run before the thread ends.
    if (queue_.empty()) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // The function runs unlocked because it may call Eval() or Dispatch(), which take the same
    // non-recursive mutex.
    lock.unlock();
    fn();
    lock.lock();
    // Counted after the function has returned, which is what lets Drain() treat done_ as finished
    // work.
    ++done_;
    cv_.notify_all();
  }
}

common::Status RecordingHost::Bind(const std::string& name, webview::Binding fn) {
  std::lock_guard lock(mu_);
  // A name may be in only one of the two maps; a duplicate of either kind is refused and leaves
  // the first binding in place.
  if (bindings_.count(name) != 0 || later_.count(name) != 0) {
    return common::Fail("already bound: " + name);
  }
  names_.push_back(name);
  bindings_[name] = std::move(fn);
  return common::Ok();
}

common::Status RecordingHost::BindLater(const std::string& name, webview::LaterBinding fn) {
  std::lock_guard lock(mu_);
  if (bindings_.count(name) != 0 || later_.count(name) != 0) {
    return common::Fail("already bound: " + name);
  }
  names_.push_back(name);
  later_[name] = std::move(fn);
  return common::Ok();
}

bool RecordingHost::CallLater(const std::string& name, nlohmann::json args,
                              webview::Answer answer) {
  webview::Binding now;
  webview::LaterBinding later;
  {
    // The function is copied under the lock and called after it is released, on the caller's
    // thread, so it can use the host itself.
    std::lock_guard lock(mu_);
    if (auto it = bindings_.find(name); it != bindings_.end()) now = it->second;
    if (auto it = later_.find(name); it != later_.end()) later = it->second;
  }
  if (now) {
    answer(now(args));
  } else if (later) {
    later(args, std::move(answer));
  } else {
    return false;
  }
  return true;
}

void RecordingHost::Eval(const std::string& script) {
  std::function<void(const Event&)> hook;
  {
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
    hook = on_event_;
  }
  cv_.notify_all();
  // The hook runs on the thread that called Eval(), after the script is recorded and the lock
  // released, so it may read Events().
  if (hook) hook(ParseEvent(script));
}

void RecordingHost::Terminate() {
  {
    std::lock_guard lock(mu_);
    // Nothing is stopped here; calls are counted, and only the first one sets the time.
    if (terminations_++ == 0) first_termination_ = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
}

void RecordingHost::Dispatch(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    ++pushed_;
  }
  cv_.notify_all();
}

common::Result<nlohmann::json> RecordingHost::Call(const std::string& name, nlohmann::json args) {
  // Promise and flag are shared with the answer callback, which may be kept and called again after
  // Call() has returned.
  auto result = std::make_shared<std::promise<common::Result<nlohmann::json>>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  if (!CallLater(name, std::move(args), [result, answered](common::Result<nlohmann::json> r) {
        // A second set_value would throw, so only the first answer counts and later ones are
        // dropped.
        if (!answered->exchange(true)) result->set_value(std::move(r));
      })) {
    return common::Fail("not bound: " + name);
  }
  // Blocks without a time limit until an answer comes. From a dispatched function this would hang
  // if the answer itself needs the queue.
  return result->get_future().get();
}

std::vector<std::string> RecordingHost::BoundNames() const {
  std::lock_guard lock(mu_);
  return names_;
}

std::vector<Event> RecordingHost::Events() const {
  std::vector<std::string> scripts;
  {
    std::lock_guard lock(mu_);
    // Copied so that parsing happens without holding up the threads that record.
    scripts = scripts_;
  }
  std::vector<Event> out;
  for (const auto& s : scripts) out.push_back(ParseEvent(s));
  return out;
}

int RecordingHost::Terminations() const {
  std::lock_guard lock(mu_);
  return terminations_;
}

std::chrono::steady_clock::time_point RecordingHost::FirstTermination() const {
  std::lock_guard lock(mu_);
  return first_termination_;
}

bool RecordingHost::WaitFor(const std::function<bool()>& pred,
                            std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is called without the lock, since it may call Events() or Terminations(). A
  // notification can therefore slip in before the wait begins; the 20 ms limit bounds that delay.
  // With a zero timeout the predicate is still checked once.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

void RecordingHost::Drain() {
  std::unique_lock lock(mu_);
  // Functions run in order, so once done_ reaches this snapshot all earlier ones have finished;
  // later ones are not waited for. Calling this from a dispatched function would hang, as that
  // function is counted in pushed_ but not yet in done_.
  size_t target = pushed_;
  cv_.wait(lock, [&] { return done_ >= target; });
}

void RecordingHost::OnEvent(std::function<void(const Event&)> fn) {
  std::lock_guard lock(mu_);
  on_event_ = std::move(fn);
}

void Publish(const fs::path& game, const fs::path& release, const std::string& version,
             const fs::path& launcher) {
  std::vector<std::string> argv = {QUILLFEN_TEST_BINARY_DIR "/tools/quillfen-tool",
                                   "publish",
                                   game.string(),
                                   release.string(),
                                   "--key",
                                   QUILLFEN_TEST_DEV_KEY_FILE,
                                   "--version",
                                   version};
  if (!launcher.empty()) {
    argv.push_back("--launcher");
    argv.push_back(launcher.string());
  }
  auto r = testsupport::RunCommand(argv);
  // A fatal assertion returns only from this helper; the calling test goes on unless it checks for
  // the failure.
  ASSERT_EQ(r.exit_code, 0) << r.error << "\n" << r.out << "\n" << r.err;
}

void ServeRelease(testsupport::FaultServer& server, const fs::path& release,
                  const std::string& prefix) {
  for (const auto& e : fs::recursive_directory_iterator(release)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), release).generic_string();
    // The prefix is joined as it is, so it needs its final slash: "/game/" and "objects/x" give
    // "/game/objects/x".
    server.Put(prefix + rel, testsupport::ReadFileForTest(e.path()));
  }
}

std::string ReleaseKey() {
  auto key = common::HexDecode(QUILLFEN_TEST_RELEASE_KEY);
  EXPECT_TRUE(key && key->size() == 32);
  return key ? *key : std::string();
}

bool SameFiles(const fs::path& a, const fs::path& b, const std::vector<std::string>& ignore,
               std::string* why) {
  auto list = [&](const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      std::string rel = fs::relative(it->path(), root).generic_string();
      if (rel == ".quillfen" && it->is_directory()) {
        // Skipping the entry alone would still descend into the folder. Only a ".quillfen" at the
        // root matches, because rel is the whole relative path.
        it.disable_recursion_pending();
        continue;
      }
      // Names are compared with whole relative paths, and an ignored folder is still descended
      // into, so its files must be listed themselves.
      if (std::find(ignore.begin(), ignore.end(), rel) != ignore.end()) continue;
      if (it->is_regular_file()) files[rel] = testsupport::ReadFileForTest(it->path());
    }
    return files;
  };
  auto fa = list(a), fb = list(b);
  bool same = true;
  for (const auto& [rel, bytes] : fa) {
    auto it = fb.find(rel);
    if (it == fb.end()) {
      *why += "only in " + a.string() + ": " + rel + "\n";
      same = false;
    } else if (it->second != bytes) {
      *why += "differs: " + rel + "\n";
      same = false;
    }
  }
  // The first pass found missing and differing files; this one needs to look only for extras in b.
  for (const auto& [rel, bytes] : fb) {
    if (fa.count(rel) == 0) {
      *why += "only in " + b.string() + ": " + rel + "\n";
      same = false;
    }
  }
  return same;
}

void MakeGame(const fs::path& dir, uint32_t build) {
  std::string version = "QVER";
  // Lowest byte first: build 4711 is 0x1267, so the bytes after QVER are 67 12 00 00.
  for (int i = 0; i < 4; ++i) version.push_back(static_cast<char>((build >> (8 * i)) & 0xff));
  testsupport::WriteFileForTest(dir / "version.dat", version);
  testsupport::WriteFileForTest(dir / "System/StrTable.txt", "1\tHello\n2\tWorld\n");
  testsupport::WriteFileForTest(dir / "Data/map01.dat", std::string(300000, 'm'));
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    // Unsigned arithmetic wraps, and the start value is fixed, so each run writes the same bytes.
    // Unlike the map's repeated letter, they hardly compress.
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>(x >> 16));
  }
  testsupport::WriteFileForTest(dir / "Data/noise.bin", noise);
  // The fifth file; window_test.cc expects "Downloading 5 files", so adding or removing one here
  // changes that message.
  testsupport::WriteFileForTest(dir / "ClientOpt.txt", "Width=1280\nHeight=720\n");
}

void WriteScript(const fs::path& path, const std::string& body) {
  testsupport::WriteFileForTest(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

void InstalledAppTest::SetUp() {
  using namespace std::chrono_literals;
  // Set before the application object is filled in, so that the test works in its own folders and
  // not in the user's.
  env_.Set("HOME", (home_ / "home").string())
      .Set("XDG_CONFIG_HOME", (home_ / "config").string())
      .Set("XDG_DATA_HOME", (home_ / "data").string())
      .Set("XDG_RUNTIME_DIR", (home_ / "run").string())
      .Unset("LOCALAPPDATA")
      .Unset("QUILLFEN_TEST_EVENTS");
  std::filesystem::create_directories(home_ / "run");
  ASSERT_TRUE(launcher::DecodeConfig(launcher::BuiltinDocument(), app_.cfg));
  app_.key = ReleaseKey();
  app_.dir = install_.path().string();
  app_.exe = (install_ / "Quillfen").string();
  // Has to follow DecodeConfig, which fills cfg, and matches the file name in app_.exe.
  app_.cfg.Exe = "Quillfen";
  testsupport::WriteFileForTest(app_.exe, "the running launcher");
  app_.installed = true;
  app_.setBridge(&bridge_);
  // Takes the place of the page's pageReady call; events emitted before it would wait in the
  // bridge.
  bridge_.markReady();
  // Shortened through the reference that timing() returns; TearDown() does not put the old values
  // back.
  update::internal::timing().retry_unit = 5ms;
  update::internal::timing().report_every = 50ms;
}

void InstalledAppTest::TearDown() {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (app_.updating() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(app_.updating()) << "an update run outlived its test";
  // A page function's thread (a run of a copy that is not installed, a
  // delayed close) may still be inside the bridge, delivering to the host;
  // detaching waits for it and lets nothing reach the host afterwards, as
  // the window does before its host goes.
  bridge_.detach();
}

std::vector<std::string> InstalledAppTest::RunAndMessages(bool full) {
  // Marks where this run begins: with 6 events recorded before and 10 after, only the last 4 are
  // turned into messages.
  size_t before = host_.Events().size();
  app_.update(full);
  // Without this, scripts still queued for the host's thread would be missing from the second
  // reading.
  host_.Drain();
  auto all = host_.Events();
  return Messages(std::vector<Event>(all.begin() + before, all.end()));
}

}  // namespace launcher_test
