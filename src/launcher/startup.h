// Start-up helpers shared by every mode (main.cc, the window, the
// installer and the uninstaller): the fatal error box, the file test and the
// lexical path comparison.
#pragma once

#include <string>

namespace launcher {

// Shows an error box captioned `title` with `text` and ends the process with
// exit code 1, without running destructors or waiting for background tasks.
[[noreturn]] void fatal(const std::string& title, const std::string& text);
// Whether `path` names an existing entry that is not a folder.
bool fileExists(const std::string& path);
// Whether two paths are equal after lexical cleaning, by the platform's
// letter-case rule (Windows ignores case, Linux does not).
bool samePath(const std::string& a, const std::string& b);

}  // namespace launcher
