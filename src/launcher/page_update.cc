// The page functions of update runs: UPDATE, REPAIR and the pause button.
// The run itself is App::update (update_run.cc); it runs on a detached
// background task and reports to the page through setState.
#include <thread>

#include "launcher/pages.h"

namespace launcher::page {
namespace {

void StartRun(App& app, bool full) {
  std::thread([&app, full] { app.update(full); }).detach();
}

}  // namespace

void updateGame(App& app) { StartRun(app, false); }

void repairGame(App& app) { StartRun(app, true); }

void cancelUpdate(App& app) { app.cancelUpdate(); }

int64_t getSpeedLimit(App& app) { return app.speedLimit(); }

std::string setSpeedLimit(App& app, int64_t bytes_per_second) {
  common::Status st = app.setSpeedLimit(bytes_per_second);
  return st ? "" : "The speed limit was not kept: " + st.error().text();
}

}  // namespace launcher::page
