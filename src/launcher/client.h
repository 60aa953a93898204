// What the launcher knows of the game client, which is not part of it: the
// name of its executable and its build number.
#pragma once

#include <cstdint>
#include <string>

namespace launcher {

// The client's executable in the install folder.
inline constexpr char kClientExe[] = "BrellinClient.exe";

// The client build number from DIR/version.dat (bytes 4..7, little-endian),
// 0 when the file is missing, unreadable or shorter than 8 bytes.
uint32_t clientVersion(const std::string& dir);

// Whether the client runs from the install folder `dir` or below it: a
// process whose executable is named kClientExe, compared without regard to
// letter case.
bool clientRunning(const std::string& dir);

}  // namespace launcher
