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
    if (step.name == "signature" || step.name == "release list") EXPECT_EQ(Installed(), before);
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
  std::uniform_int_distribution<int64_t> moment(0, whole.count() * 12 / 10);

  Files a = v1_, b = v2_;
  int killed_running = 0;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i) + ", seed " + std::to_string(seed));
    // Every other kill meets a new release.
    if (i % 2 == 0) {
      std::swap(a, b);
      Release(b, std::to_string(10 + i));
    }
    testsupport::Process tool;
    StartTool(tool);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    killed_running += tool.running() ? 1 : 0;
    Kill(tool);
    ExpectIntact(a, b, /*parts_allowed=*/true);
    if (HasFatalFailure()) return;
  }
  std::printf("[row] random kills: %d of 16 hit a running tool\n", killed_running);
  EXPECT_GE(killed_running, 8) << "the kills came too late to test anything";
  auto parts = ExpectNextRunCompletes(b, {}, /*parts_allowed=*/true);
  std::printf("[row] random kills: %zu part files left behind\n", parts.size());
}

}  // namespace
}  // namespace matrix
