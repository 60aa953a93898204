// Disk services of the platform: the free space of a drive. Backends:
// disk_posix.cc (Linux) and disk_win.cc (Windows).
//
// Free, keeps no state, may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace winx {

// Bytes available to the current user on the drive of `path`, which need not
// exist yet (the nearest existing parent is asked). "no such drive" when no
// parent exists.
common::Result<uint64_t> FreeSpace(const std::string& path);

}  // namespace winx
