// The launcher's per-user records in the system's settings store: the
// uninstall entry (and the lookup of an earlier installation through it) and
// the compatibility-layer words of a program. Backends: registry_posix.cc
// (Linux: a per-user store with the same keys and values) and
// registry_win.cc (Windows: the registry under HKEY_CURRENT_USER).
//
// Free functions that keep no state; any thread may call them.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace winx {

// The per-user uninstall entry under the product id.
common::Status RegisterUninstall(const std::string& id, const std::string& display_name,
                                 const std::string& display_version, const std::string& publisher,
                                 const std::string& install_dir, const std::string& exe_path,
                                 uint32_t estimated_size_kb);
// Deletes the whole uninstall entry of `id`; failures ignored.
void UnregisterUninstall(const std::string& id);
// The InstallLocation of the uninstall entry of `id`, or empty text.
std::string InstalledDir(const std::string& id);

// The compatibility-layer words of a program (the Layers value).
common::Status AddCompatFlag(const std::string& program, const std::string& word);
void RemoveCompatFlag(const std::string& program, const std::string& word);
// The stored text of a program's Layers value, or empty (for tests and tools).
std::string CompatFlags(const std::string& program);

}  // namespace winx
