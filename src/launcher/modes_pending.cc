// The installer and the uninstaller are not part of this build yet; until
// they are, both modes say so plainly instead of pretending to work.
#include "launcher/modes.h"
#include "winx/dialogs.h"

namespace launcher {

common::Status install(App&, const std::string&, bool) {
  return common::Fail("Installing is not available in this build yet.");
}

int uninstall(const std::string&, const std::string&, const config& cfg) {
  winx::Message(cfg.Title, "Uninstalling is not available in this build yet.",
                winx::kStyleError);
  return 1;
}

}  // namespace launcher
