// The per-user folders; see folders.h. The platform part is
// localAppDataBase (platform.h).
#include "launcher/folders.h"

#include "launcher/platform.h"
#include "winx/paths.h"

namespace launcher {

std::string localAppData() { return localAppDataBase(); }

std::string defaultDir(const config& cfg) {
  return winx::DefaultInstallDir(winx::PathRules::Native(), localAppDataBase(), cfg.Name);
}

std::string viewDataDir(const config& cfg) {
  return winx::PathRules::Native().Join({localAppDataBase(), cfg.Name, "WebView2"});
}

}  // namespace launcher
