// The Linux test host, as the Windows tests see it. The Windows test
// executables run under Wine and cannot start Linux programs, so the
// servers of testsupport (FaultServer, NginxServer, TinyProxy) run in
// quillfen-test-host, a Linux program that CTest starts before them
// (tests/wine). On Windows those classes keep their interface and drive a
// server in the host over loopback; the host's port comes from the file
// named by QUILLFEN_TEST_HOST_FILE (a Linux path), or from
// QUILLFEN_TEST_HOST (the port itself).
//
// Paths cross between the two through Wine's mapping of Linux paths (drive
// Z: and the prefix's drive C:).
#pragma once

#if defined(_WIN32)

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace testsupport {

// One connection to the test host; the server it started lives as long as
// it does.
struct HostSession;

// Runs a Linux command in the test host (as RunCommand does on Linux), for
// the few tests that read the system's view with a Linux tool.
CommandResult RunOnHost(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Whether this process runs under Wine (not on Windows itself), for the
// few expectations that hold for Windows but not for Wine's stand-ins.
bool UnderWine();

// The Linux path of a Windows path, and the Windows path of a Linux one.
std::string UnixPath(const std::filesystem::path& path);
std::filesystem::path WindowsPath(const std::string& unix_path);

}  // namespace testsupport

#endif  // _WIN32
