// Rows of two updaters on one game folder at once: two quillfen-tool
// updates, and the launcher with quillfen-tool update in either order. The
// second refuses at once with its message; the first, held by the server in
// the middle of an object, finishes its work undisturbed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/strings.h"
#include "launcher/app.h"
#include "launcher/page_bridge.h"
#include "matrix_fixture.h"
#include "testsupport/fault_server.h"
#include "testsupport/process.h"
#include "testsupport/release.h"

namespace matrix {
namespace {

using namespace std::chrono_literals;
using testsupport::Fault;

const std::string kTool = QUILLFEN_TEST_BINARY_DIR "/tools/quillfen-tool";

class ConcurrencyTest : public MatrixTest {
 protected:
  void SetUp() override {
    MatrixTest::SetUp();
    v1_ = {{"version.dat", "v1"}, {"data/big.bin", "old"}};
    v2_ = Spread("data/more", 5, 4000, 21);
    v2_["version.dat"] = "v2";
    v2_["data/big.bin"] = testsupport::Noise(200000, 22);
    Release(v1_, "1");
    ASSERT_EQ(RunAndMessages().back(), "Ready to play");
    Release(v2_, "2");
    held_ = ObjectPath(v2_["data/big.bin"]);
    server_.AddFault(held_, Fault::StallBodyUntilReleased(100000, 1));
  }
  std::vector<std::string> ToolArgs() const {
    return {kTool, "update", install_.path().string(), "--files", app_.cfg.Files,
            "--key", QUILLFEN_TEST_RELEASE_KEY};
  }
  std::string LastLine(std::string out) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
    size_t nl = out.rfind('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
  }

  Files v1_, v2_;
  std::string held_;
};

TEST_F(ConcurrencyTest, TwoToolsAtOnce) {
  testsupport::Process first;
  std::string error;
  ASSERT_TRUE(first.Start(ToolArgs(), home_ / "first.log", {}, &error)) << error;
  ASSERT_TRUE(server_.WaitForRequests(held_, 1, 30s));

  auto second = testsupport::RunCommand(ToolArgs());
  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  EXPECT_EQ(LastLine(second.out), update::kBusyMessage);
  EXPECT_TRUE(second.err.find("update.lock") != std::string::npos) << second.err;

  server_.Release();
  EXPECT_EQ(first.Wait(60s), std::optional<int>(0))
      << testsupport::ReadFileForTest(home_ / "first.log");
  EXPECT_EQ(LastLine(testsupport::ReadFileForTest(home_ / "first.log")), "Ready to play");
  EXPECT_EQ(Installed(), v2_);
  ExpectIntact(v2_, v2_);
}

TEST_F(ConcurrencyTest, LauncherWhileTheToolWorks) {
  testsupport::Process tool;
  std::string error;
  ASSERT_TRUE(tool.Start(ToolArgs(), home_ / "tool.log", {}, &error)) << error;
  ASSERT_TRUE(server_.WaitForRequests(held_, 1, 30s));

  EXPECT_EQ(RunAndMessages(), std::vector<std::string>{update::kBusyMessage});
  EXPECT_EQ(app_.state(), "error");

  server_.Release();
  EXPECT_EQ(tool.Wait(60s), std::optional<int>(0));
  EXPECT_EQ(Installed(), v2_);
  // Once the tool is done, the launcher's next run has nothing to do.
  EXPECT_EQ(RunAndMessages(), (std::vector<std::string>{"Looking for updates",
                                                        "Checking the game files",
                                                        "Ready to play"}));
}

TEST_F(ConcurrencyTest, ToolWhileTheLauncherWorks) {
  std::vector<std::string> messages;
  std::thread launcher([&] { messages = RunAndMessages(); });
  ASSERT_TRUE(server_.WaitForRequests(held_, 1, 30s));

  auto tool = testsupport::RunCommand(ToolArgs());
  EXPECT_EQ(tool.exit_code, 1) << tool.out << tool.err;
  EXPECT_EQ(LastLine(tool.out), update::kBusyMessage);

  server_.Release();
  launcher.join();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Ready to play");
  EXPECT_EQ(Installed(), v2_);
  ExpectIntact(v2_, v2_);
  // The lock went with the run: the tool now runs.
  auto again = testsupport::RunCommand(ToolArgs());
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
}

// Two launchers of one folder: the single-instance lock lets only one window
// open, but two application objects (a launcher started from a second copy
// of the folder's path, a handover that came too early) still meet at the
// folder's update lock.
TEST_F(ConcurrencyTest, TwoLaunchersAtOnce) {
  launcher_test::RecordingHost other_host;
  launcher::PageBridge other_bridge{&other_host};
  launcher::App other;
  other.cfg = app_.cfg;
  other.key = app_.key;
  other.dir = app_.dir;
  other.exe = app_.exe;
  other.installed = true;
  other.setBridge(&other_bridge);
  other_bridge.markReady();

  std::vector<std::string> messages;
  std::thread first([&] { messages = RunAndMessages(); });
  ASSERT_TRUE(server_.WaitForRequests(held_, 1, 30s));
  other.update(false);
  other_host.Drain();
  EXPECT_EQ(launcher_test::Messages(other_host.Events()),
            std::vector<std::string>{update::kBusyMessage});
  EXPECT_EQ(other.state(), "error");

  server_.Release();
  first.join();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Ready to play");
  EXPECT_EQ(Installed(), v2_);
  ExpectIntact(v2_, v2_);
}

}  // namespace
}  // namespace matrix
