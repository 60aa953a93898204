// The page functions of the game options dialog: reading (getOptions) and
// writing (saveOptions) the client's options. Game options are not part of
// this build yet; both functions say so.
#include "launcher/pages.h"

namespace launcher::page {

common::Result<nlohmann::json> getOptions(App&) {
  return common::Fail("Game settings are not available in this build yet.");
}

std::string saveOptions(App&, const std::map<std::string, int64_t>&) {
  return "The settings were not saved: game settings are not available in this build yet";
}

}  // namespace launcher::page
