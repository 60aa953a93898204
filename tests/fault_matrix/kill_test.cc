// Rows of kills: `quillfen-tool update` (the launcher's engine in a process
// of its own) killed with SIGKILL at each step of a run that the server can
// hold (the signature, the release list, the middle of an object) and at
// random moments many times over (which reach the renames and the state
// saves between them), and the launcher killed while it downloads its new
// self. After every kill the folder holds only whole files of either
// release (a kill cannot clean up its ".qln-*.part" file, which is the
// only thing allowed to stay), the state file tells the truth, and then a
// launcher run completes and the launcher starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "common/strings.h"
#include "launcher/self_replace.h"
#include "matrix_fixture.h"
#include "testsupport/fault_server.h"
#include "testsupport/process.h"
#include "testsupport/release.h"

namespace matrix {
namespace {

using namespace std::chrono_literals;
using testsupport::Fault;

const std::string kTool = QUILLFEN_TEST_BINARY_DIR "/tools/quillfen-tool";

class KillTest : public MatrixTest {
 protected:
  // Starts quillfen-tool update on the install folder.
  void StartTool(testsupport::Process& p) {
    std::string error;
    ASSERT_TRUE(p.Start({kTool, "update", install_.path().string(), "--files", app_.cfg.Files,
                         "--key", QUILLFEN_TEST_RELEASE_KEY},
                        home_ / "tool.log", {}, &error))
        << error;
  }
  void Kill(testsupport::Process& p) {
    p.Signal(SIGKILL);
    auto code = p.Wait(10s);
    ASSERT_TRUE(code.has_value()) << "the killed tool did not end";
  }

  Files v1_ = [] {
    Files f = Spread("data", 6, 30000, 11);
    f["version.dat"] = "v1";
    return f;
  }();
  Files v2_ = [] {
    Files f = Spread("data", 6, 30000, 12);
    for (auto& [k, v] : Spread("more", 30, 3000, 13)) f[k] = v;
    f["version.dat"] = "v2";
    return f;
  }();
};

// The steps the server can hold: the tool is killed while it waits there.
TEST_F(KillTest, AtEveryStepTheServerCanHold) {
  Release(v1_, "1");
  ASSERT_EQ(RunAndMessages().back(), "Ready to play");
  Release(v2_, "2");
  const std::string object = ObjectPath(v2_["data/f3.bin"]);
  struct Step {
    std::string name;
    std::string path;
    Fault fault;
  };
  const std::vector<Step> steps = {
      {"signature", "/game/manifest.sig", Fault::StallHeadersUntilReleased()},
      {"release list", "/game/manifest.json.gz", Fault::StallHeadersUntilReleased()},
      {"object headers", object, Fault::StallHeadersUntilReleased()},
      {"middle of an object", object, Fault::StallBodyUntilReleased(15000)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Files before = Installed();
    server_.ClearFaults();
    server_.AddFault(step.path, step.fault);
    server_.ResetCounts();
    testsupport::Process tool;
    StartTool(tool);
    ASSERT_TRUE(server_.WaitForRequests(step.path, 1, 30s)) << "the tool never asked";
    std::this_thread::sleep_for(100ms);  // let the other workers get on
    Kill(tool);
    server_.Release();
    ExpectIntact(v1_, v2_, /*parts_allowed=*/true);
    // A kill before the downloads leaves the folder as it was.
    if (step.name == "signature" || step.name == "release list") {
      EXPECT_EQ(Installed(), before);
    }
  }
  auto parts = ExpectNextRunCompletes(v2_, {}, /*parts_allowed=*/true);
  std::printf("[row] kills at held steps: %zu part files left behind\n", parts.size());
}

// Kills at random moments, each run continuing from what the last one left,
// the release changing under them; then a run completes.
TEST_F(KillTest, AtRandomMomentsManyTimes) {
  Release(v1_, "1");
  ASSERT_EQ(RunAndMessages().back(), "Ready to play");
  Release(v2_, "2");
  // How long an undisturbed run of the tool takes on this machine.
  const auto t0 = std::chrono::steady_clock::now();
  {
    testsupport::Process tool;
    StartTool(tool);
    ASSERT_EQ(tool.Wait(60s), std::optional<int>(0));
  }
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - t0);
  const char* seed_env = std::getenv("QUILLFEN_MATRIX_SEED");
  const uint32_t seed = seed_env ? static_cast<uint32_t>(std::strtoul(seed_env, nullptr, 10))
                                 : static_cast<uint32_t>(std::random_device{}());
  std::printf("[row] random kills: seed %u (QUILLFEN_MATRIX_SEED), a whole run %lld us\n", seed,
              static_cast<long long>(whole.count()));
  std::mt19937 rng(seed);
  // Kills that come after the run's end test nothing: they do not count, and
  // the moments are drawn from a shorter span after each (a resumed run has
  // less to do than the measured one).
  int64_t span = whole.count();
  Files a = v1_, b = v2_;
  int hits = 0, tries = 0;
  for (; hits < 16 && tries < 64; ++tries) {
    SCOPED_TRACE("kill " + std::to_string(tries) + ", seed " + std::to_string(seed));
    // Every other kill meets a new release.
    if (tries % 2 == 0) {
      std::swap(a, b);
      Release(b, std::to_string(10 + tries));
    }
    testsupport::Process tool;
    StartTool(tool);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span)(rng)));
    if (tool.running()) {
      ++hits;
    } else {
      span = std::max<int64_t>(span * 7 / 10, 20000);
    }
    Kill(tool);
    ExpectIntact(a, b, /*parts_allowed=*/true);
    if (HasFatalFailure()) return;
  }
  std::printf("[row] random kills: %d of %d hit a running tool\n", hits, tries);
  EXPECT_EQ(hits, 16) << "the kills came too late to test anything";
  auto parts = ExpectNextRunCompletes(b, {}, /*parts_allowed=*/true);
  std::printf("[row] random kills: %zu part files left behind\n", parts.size());
}

// The launcher's side, in a child process: this program run again with only
// SelfReplacementChild selected (disabled, so that it never runs alone), which updates the folder that the
// environment names as an installed launcher would, and is killed there.
class SelfReplacementChild : public MatrixTest {};

TEST_F(SelfReplacementChild, DISABLED_Run) {
  const char* dir = std::getenv("QUILLFEN_MATRIX_CHILD_DIR");
  const char* files = std::getenv("QUILLFEN_MATRIX_CHILD_FILES");
  if (dir == nullptr || files == nullptr) GTEST_SKIP() << "runs only as a kill row's child";
  app_.dir = dir;
  app_.exe = (fs::path(dir) / "Quillfen").string();
  app_.cfg.Files = files;
  // A kill point: the replacement stops at the named step, says so and
  // waits there to be killed.
  auto& seams = launcher::internal::selfReplacementSeamsForTest();
  seams.refuse_rename_onto_running = std::getenv("QUILLFEN_MATRIX_CHILD_REFUSE") != nullptr;
  const char* hold = std::getenv("QUILLFEN_MATRIX_CHILD_HOLD");
  const char* held = std::getenv("QUILLFEN_MATRIX_CHILD_HELD");
  if (hold != nullptr && held != nullptr) {
    seams.point = [hold = std::string(hold), held = std::string(held)](std::string_view point) {
      if (point != hold) return;
      testsupport::WriteFileForTest(held, hold);
      for (;;) std::this_thread::sleep_for(1h);
    };
  }
  RunAndMessages();
}

class SelfReplacementKillTest : public KillTest {
 protected:
  void SetUp() override {
    KillTest::SetUp();
    newer_ = tools_ / "Quillfen";
    launcher_test::WriteScript(newer_, "echo started > '" + marker_.string() + "'\n# " +
                                           testsupport::Noise(150000, 41) + "\n");
    launcher_test::WriteScript(app_.exe, "exit 3\n");
    launcher_bytes_ = testsupport::ReadFileForTest(app_.exe);
    Release(v1_, "1", newer_);
    object_ = ObjectPath(testsupport::ReadFileForTest(newer_));
  }
  void StartChild(testsupport::Process& p, const std::string& hold = "", bool refuse = false) {
    testsupport::CommandOptions o;
    if (!hold.empty()) {
      o.env["QUILLFEN_MATRIX_CHILD_HOLD"] = hold;
      o.env["QUILLFEN_MATRIX_CHILD_HELD"] = held_.string();
    }
    if (refuse) o.env["QUILLFEN_MATRIX_CHILD_REFUSE"] = "1";
    o.env["QUILLFEN_MATRIX_CHILD_DIR"] = install_.path().string();
    o.env["QUILLFEN_MATRIX_CHILD_FILES"] = app_.cfg.Files;
    // A killed child cannot remove its own temporary folders: they go below
    // this test's, which are removed with it.
    fs::create_directories(home_ / "child-tmp");
    o.env["TMPDIR"] = (home_ / "child-tmp").string();
    std::string error;
    ASSERT_TRUE(p.Start({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                         "--gtest_filter=SelfReplacementChild.DISABLED_Run"},
                        home_ / "child.log", o, &error))
        << error;
  }
  // The own name holds a whole launcher, the old or the new one, that may
  // be started.
  void ExpectALauncherUnderItsName() {
    ASSERT_TRUE(fs::exists(app_.exe)) << "no launcher under its own name";
    const std::string now = testsupport::ReadFileForTest(app_.exe);
    EXPECT_TRUE(now == launcher_bytes_ || now == testsupport::ReadFileForTest(newer_))
        << "no whole launcher under its own name";
    EXPECT_NE(fs::status(app_.exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
  // After a kill, the next start of the launcher (its start-up step for
  // what a replacement left): a launcher under its own name, nothing under
  // the temporary names but a killed download's part file.
  void ExpectALauncher() {
    launcher::TidySelfReplacement(install_.path(), app_.cfg.Exe);
    ExpectALauncherUnderItsName();
    EXPECT_FALSE(fs::exists(install_ / "Quillfen.new.exe"));
    EXPECT_FALSE(fs::exists(install_ / "Quillfen.old.exe"));
  }
  // The next run of the (old) launcher replaces it and the new one starts.
  void ExpectTheNextRunReplacesIt() {
    server_.ClearFaults();
    if (testsupport::ReadFileForTest(app_.exe) == launcher_bytes_) {
      auto messages = RunAndMessages();
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back(), "Updating the launcher");
      EXPECT_EQ(host_.Terminations(), 1);
    } else {
      // The kill came after the new launcher was in place.
      testsupport::RunCommand({app_.exe});
    }
    EXPECT_EQ(testsupport::ReadFileForTest(app_.exe), testsupport::ReadFileForTest(newer_));
    EXPECT_TRUE(host_.WaitFor([&] { return fs::exists(marker_); }, 10s))
        << "the new launcher did not start";
  }

  testsupport::TempDir tools_;
  fs::path newer_;
  fs::path held_ = home_ / "held";
  fs::path marker_ = home_ / "new-launcher-ran";
  std::string object_;
};

TEST_F(SelfReplacementKillTest, KilledInTheMiddleOfItsDownload) {
  server_.AddFault(object_, Fault::StallBodyUntilReleased(60000));
  testsupport::Process child;
  StartChild(child);
  ASSERT_TRUE(server_.WaitForRequests(object_, 1, 30s))
      << testsupport::ReadFileForTest(home_ / "child.log");
  std::this_thread::sleep_for(100ms);
  Kill(child);
  server_.Release();
  EXPECT_EQ(testsupport::ReadFileForTest(app_.exe), launcher_bytes_);
  EXPECT_FALSE(fs::exists(install_ / "Quillfen.old.exe"));
  ExpectALauncher();
  ExpectTheNextRunReplacesIt();
}

// A kill at each step of the replacement, in both orders of its renames:
// the one where the new launcher is renamed over the running one (Linux)
// and the one where the running one is moved aside first (Windows, which
// holds a running program's name; the child's rename over it is refused as
// there). Only the second has a moment without a launcher under its own
// name, between its two renames; every kill is followed by a start, which
// must find (or put) a whole launcher under the name and run it.
TEST_F(SelfReplacementKillTest, KilledAtEveryStep) {
  struct Point {
    std::string step;
    bool refuse;
  };
  const std::vector<Point> points = {
      {"downloaded", false},      {"old kept", false},        {"new in place", false},
      {"started", false},         {"old kept", true},         {"old moved aside", true},
      {"new in place", true},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.step + (point.refuse ? " (the running name held)" : ""));
    // Each round begins with the old launcher and nothing else.
    launcher_test::WriteScript(app_.exe, "exit 3\n");
    ASSERT_EQ(testsupport::ReadFileForTest(app_.exe), launcher_bytes_);
    fs::remove(marker_);
    fs::remove(held_);
    server_.ResetCounts();

    testsupport::Process child;
    StartChild(child, point.step, point.refuse);
    ASSERT_TRUE(host_.WaitFor([&] { return fs::exists(held_); }, 30s))
        << testsupport::ReadFileForTest(home_ / "child.log");
    Kill(child);

    const bool gap = point.step == "old moved aside";
    if (gap) {
      EXPECT_FALSE(fs::exists(app_.exe));
      EXPECT_EQ(testsupport::ReadFileForTest(install_ / "Quillfen.old.exe"), launcher_bytes_);
    } else {
      ExpectALauncherUnderItsName();
    }
    const bool replaced = fs::exists(app_.exe) &&
                          testsupport::ReadFileForTest(app_.exe) != launcher_bytes_;
    std::printf("[row] self-replacement killed at \"%s\"%s: %s under its own name\n",
                point.step.c_str(), point.refuse ? " (moved aside first)" : "",
                !fs::exists(app_.exe) ? "nothing" : replaced ? "the new launcher"
                                                             : "the old launcher");
    EXPECT_EQ(replaced, point.step == "new in place" || point.step == "started");

    // The start.
    ExpectALauncher();
    if (gap) EXPECT_EQ(testsupport::ReadFileForTest(app_.exe), launcher_bytes_);
    if (testsupport::ReadFileForTest(app_.exe) == launcher_bytes_) {
      EXPECT_EQ(testsupport::RunCommand({app_.exe}).exit_code, 3) << "the old launcher runs";
    } else {
      fs::remove(marker_);
      testsupport::RunCommand({app_.exe});
      EXPECT_TRUE(fs::exists(marker_)) << "the new launcher runs";
    }
    if (HasFatalFailure()) return;
  }
  ExpectTheNextRunReplacesIt();
}

TEST_F(SelfReplacementKillTest, KilledAtRandomMoments) {
  // The launcher arrives slowly enough that the kills spread over the whole
  // replacement.
  server_.AddFault(object_, Fault::Slow(500000));
  const char* seed_env = std::getenv("QUILLFEN_MATRIX_SEED");
  const uint32_t seed = seed_env ? static_cast<uint32_t>(std::strtoul(seed_env, nullptr, 10))
                                 : static_cast<uint32_t>(std::random_device{}());
  std::mt19937 rng(seed);
  // The download takes about 300 ms; the moments reach a little past it.
  std::uniform_int_distribution<int> moment(0, 360);
  int before_replaced = 0;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i) + ", seed " + std::to_string(seed));
    testsupport::Process child;
    StartChild(child);
    ASSERT_TRUE(server_.WaitForRequests("/game/manifest.sig", i + 1, 30s));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
    Kill(child);
    ExpectALauncher();
    if (testsupport::ReadFileForTest(app_.exe) != launcher_bytes_) break;
    ++before_replaced;
  }
  std::printf("[row] self-replacement: %d kills before the new launcher was in place\n",
              before_replaced);
  ExpectTheNextRunReplacesIt();
}

}  // namespace
}  // namespace matrix
