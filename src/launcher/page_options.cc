// The page functions of the game options dialog: reading (getOptions) and
// writing (saveOptions) the client's options file, ClientOpt.txt at the root
// of the install folder. The file's rules are the gameopt package's.
#include <filesystem>

#include "gameopt/gameopt.h"
#include "launcher/client.h"
#include "launcher/pages.h"

namespace launcher::page {
namespace {

std::filesystem::path optionsFile(const App& app) {
  return std::filesystem::path(app.dir) / "ClientOpt.txt";
}

}  // namespace

common::Result<nlohmann::json> getOptions(App& app) {
  return gameopt::PageOptions(optionsFile(app), clientRunning(app.dir));
}

std::string saveOptions(App& app, const std::map<std::string, int64_t>& values) {
  return gameopt::PageSave(optionsFile(app), values);
}

}  // namespace launcher::page
