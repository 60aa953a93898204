// Process services of the platform: the processes running from a folder and
// starting a process that outlives the launcher. Backends: process_posix.cc
// (Linux) and process_win.cc (Windows).
//
// Both functions are free, keep no state, may be called from any thread and
// run to completion on it.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace winx {

// File names of the executables of other processes whose image lies in
// `folder` or below it (compared without regard to case), in the order the
// system lists them. The calling process is never listed.
std::vector<std::string> RunningFrom(const std::string& folder);

// Starts `program` with `args` in `workdir`, in a new process group, with the
// null device for its standard streams and no inherited descriptors; never
// waited for. Returns the error of starting.
common::Status Start(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workdir);

}  // namespace winx
