// The two links between the launcher and the game itself: the game server
// probe behind the page's server chip (serverStatus) and the start of the
// game client behind PLAY (play).
//
// Threads: both run on the window thread as page functions. serverStatus
// touches no shared state; play reads the state under `mu` and leaves the
// delayed close to a detached background thread.
#include <chrono>
#include <filesystem>

#include "launcher/app.h"
#include "launcher/platform.h"
#include "winx/process.h"
#include "winx/registry.h"

namespace launcher {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(4);
constexpr auto kCloseAfterPlay = std::chrono::milliseconds(1500);
constexpr char kClientExe[] = "BrellinClient.exe";

}  // namespace

nlohmann::json App::serverStatus() {
  const auto start = std::chrono::steady_clock::now();
  if (!Dial(cfg.Server, kProbeLimit)) return {{"online", false}};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  return {{"online", true}, {"ms", static_cast<int64_t>(ns / 1000000)}};
}

common::Status App::play() {
  std::string now;
  {
    std::lock_guard lock(mu);
    now = state;
  }
  if (now != "ready" && now != "offline") return common::Fail("Wait until the update is finished.");
  const std::string client = (std::filesystem::path(dir) / kClientExe).string();
  if (!fileExists(client)) return common::Fail("The game is not installed yet. Press Update.");
  // The client draws itself blurred on scaled screens without this layer; a
  // failure to record it must not keep the player from the game.
  (void)winx::AddCompatFlag(client, "HIGHDPIAWARE");
  if (auto st = winx::Start(client, {}, dir); !st) return st;
  closeAfter(bridge, kCloseAfterPlay);
  return common::Ok();
}

}  // namespace launcher
