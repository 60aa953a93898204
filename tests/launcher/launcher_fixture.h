// Helpers shared by the launcher's tests: releases made with quillfen-tool,
// a release folder served by the fault server, and RecordingHost, a web view
// host without a window that records the scripts the bridge hands it and
// runs dispatched functions in order on a thread of its own (standing in for
// the window thread), so the application object can be driven without a
// display. The real window is tested in window_test.cc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "launcher/app.h"
#include "launcher/page_bridge.h"
#include "testsupport/env.h"
#include "testsupport/fault_server.h"
#include "testsupport/temp_dir.h"
#include "webview/webview.h"

namespace launcher_test {

// One event as the page would receive it.
struct Event {
  std::string name;
  nlohmann::json data;
};

// Parses a bridge script "window.onEvent && window.onEvent(NAME,DATA)", or a
// line of the events file ("NAME,DATA"). Fails the test on a bad script.
Event ParseEvent(const std::string& text);

// The "state" events' messages, in order.
std::vector<std::string> Messages(const std::vector<Event>& events);
// Lines of the events file written by the launcher (QUILLFEN_TEST_EVENTS).
std::vector<Event> ReadEventsFile(const std::filesystem::path& file);

class RecordingHost : public webview::Host {
 public:
  RecordingHost();
  ~RecordingHost() override;

  void SetSize(int, int, webview::Hint) override {}
  void* Window() override { return nullptr; }
  common::Status Bind(const std::string& name, webview::Binding fn) override;
  common::Status BindLater(const std::string& name, webview::LaterBinding fn) override;
  void Navigate(const std::string&) override {}
  void Eval(const std::string& script) override;
  void Run() override {}
  void Terminate() override;
  void Dispatch(std::function<void()> fn) override;
  void Present() override {}

  // Calls a bound function as the page would (arguments as a JSON array),
  // and waits for its answer (of a function that answers later too).
  common::Result<nlohmann::json> Call(const std::string& name,
                                      nlohmann::json args = nlohmann::json::array());
  // Calls a bound function and returns as soon as the function does; the
  // answer goes to `answer`, on whatever thread gives it. Returns false when
  // nothing of that name is bound.
  bool CallLater(const std::string& name, nlohmann::json args, webview::Answer answer);
  std::vector<std::string> BoundNames() const;

  std::vector<Event> Events() const;
  int Terminations() const;
  std::chrono::steady_clock::time_point FirstTermination() const;
  // Waits until `pred` holds (checked whenever something is recorded) or
  // `timeout` passes; returns whether it held.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  // Waits until everything dispatched so far has run.
  void Drain();
  // Called on the host's thread for every evaluated script's event.
  void OnEvent(std::function<void(const Event&)> fn);

 private:
  void Loop();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  size_t done_ = 0, pushed_ = 0;
  std::vector<std::string> names_;
  std::map<std::string, webview::Binding> bindings_;
  std::map<std::string, webview::LaterBinding> later_;
  std::vector<std::string> scripts_;
  int terminations_ = 0;
  std::chrono::steady_clock::time_point first_termination_;
  std::function<void(const Event&)> on_event_;
  std::thread thread_;
};

// An installed application object over a RecordingHost, in a temp folder
// with its own HOME and XDG folders, the bridge ready and the engine's
// retries and reports made quick; a fault server for the release.
class InstalledAppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Waits for an update run that a page function started on its own thread
  // to end (the run still clears its cancel function in the application
  // object after its last state has reached the page), then detaches the
  // bridge from the host, which goes first.
  void TearDown() override;
  // One update run (a repair when `full`), waited for; its state messages.
  std::vector<std::string> RunAndMessages(bool full = false);

  testsupport::TempDir home_, install_, game_;
  testsupport::ScopedEnv env_;
  testsupport::FaultServer server_;
  RecordingHost host_;
  launcher::PageBridge bridge_{&host_};
  launcher::App app_;
};

// Runs quillfen-tool publish for `game` into `release` (version `version`,
// optional launcher file). Fails the test when the tool fails.
void Publish(const std::filesystem::path& game, const std::filesystem::path& release,
             const std::string& version, const std::filesystem::path& launcher = {});

// Serves every file below `release` at `prefix` + its relative path.
void ServeRelease(testsupport::FaultServer& server, const std::filesystem::path& release,
                  const std::string& prefix = "/game/");

// The release key of this build, 32 bytes.
std::string ReleaseKey();

// Whether the two folders hold the same regular files with the same bytes,
// ignoring the data folder ".quillfen" and the names in `ignore`; the
// differences are appended to `why`.
bool SameFiles(const std::filesystem::path& a, const std::filesystem::path& b,
               const std::vector<std::string>& ignore, std::string* why);

// Writes a small game folder: a few files in subfolders and a version.dat
// with build number `build`.
void MakeGame(const std::filesystem::path& dir, uint32_t build);

// Writes an executable shell script.
void WriteScript(const std::filesystem::path& path, const std::string& body);

}  // namespace launcher_test
