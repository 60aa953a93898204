// The per-user folders; see folders.h. The platform part is
// localAppDataBase (platform.h).
#include "launcher/folders.h"

#include <filesystem>

#include "launcher/platform.h"

namespace launcher {

std::string localAppData() { return localAppDataBase(); }

std::string defaultDir(const config& cfg) {
  return (std::filesystem::path(localAppDataBase()) / "Programs" / cfg.Name)
      .lexically_normal()
      .string();
}

}  // namespace launcher
