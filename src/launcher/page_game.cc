// The page functions that reach the game itself: the game server probe
// behind the page's server chip (serverStatus) and the start of the game
// client behind PLAY (play).
//
// Threads: both page functions run on the window thread. The page's
// serverStatus (serverStatusLater) only starts a detached task that probes
// with a copy of the address and answers through the bridge, so a server
// that does not answer never holds the window; the probe touches no shared
// state. play reads the state under the application object's lock and
// leaves the delayed close to a detached background thread.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/limits.h"
#include "launcher/client.h"
#include "launcher/page_bridge.h"
#include "launcher/pages.h"
#include "launcher/platform.h"
#include "launcher/startup.h"
#include "winx/process.h"
#include "winx/registry.h"

namespace launcher::page {
namespace {

constexpr auto kProbeLimit = common::kServerProbeTimeout;
constexpr auto kCloseAfterPlay = std::chrono::milliseconds(1500);

nlohmann::json probe(const std::string& server) {
  const auto start = std::chrono::steady_clock::now();
  if (!Dial(server, kProbeLimit)) return {{"online", false}};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  return {{"online", true}, {"ms", static_cast<int64_t>(ns / 1000000)}};
}

}  // namespace

nlohmann::json serverStatus(App& app) { return probe(app.cfg.Server); }

void serverStatusLater(App& app, webview::Answer answer) {
  std::thread([server = app.cfg.Server, answer = std::move(answer)] {
    answer(probe(server));
  }).detach();
}

std::string play(App& app) {
  const std::string now = app.state();
  if (now != "ready" && now != "offline") return "Wait until the update is finished.";
  const std::string client = (std::filesystem::path(app.dir) / kClientExe).string();
  if (!fileExists(client)) return "The game is not installed yet. Press Update.";
  // The client draws itself blurred on scaled screens without this layer; a
  // failure to record it must not keep the player from the game.
  (void)winx::AddCompatFlag(client, "HIGHDPIAWARE");
  if (auto st = winx::Start(client, {}, app.dir); !st) return st.error().text();
  closeAfter(app.bridge(), kCloseAfterPlay);
  return "";
}

}  // namespace launcher::page
