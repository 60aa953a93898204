// The launcher's configuration record, its built-in document (stored in the
// executable, with the host names and the release key as build settings), the
// launcher version (the build's project() version), and the decoder that
// applies a JSON document over a record: the built-in one at start, and an
// installed copy's "launcher.json" override after it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/limits.h"

namespace launcher {

struct config {
  std::string ID;          // "id"
  std::string Name;        // "name"
  std::string Title;       // "title"
  std::string Publisher;   // "publisher"
  std::string Exe;         // "exe"
  std::string Files;       // "files"
  std::string News;        // "news"
  std::string ClientText;  // "clientText"
  std::string Server;      // "server"
  double NeedGB = 0;       // "needGB"
};

// The built-in configuration document: ten keys, one per line, indented by
// two spaces, the closing brace followed by a line feed.
std::string_view BuiltinDocument();
// The release key as stored: 64 hexadecimal digits and a line feed.
std::string_view BuiltinReleaseKey();
// The launcher version: the VERSION of the build's project() (CMakeLists.txt
// at the top of the tree), e.g. "1.0.8".
std::string_view LauncherVersion();

// The `exe` setting without a final ".exe" (compared with exact case; a name
// that does not end so is used whole): the stem of the self-replacement's
// "<stem>.new.exe" and "<stem>.old.exe".
std::string ExeStem(const std::string& exe);

// The largest override file that is read (common/limits.h).
inline constexpr size_t kMaxOverrideBytes = common::kOverrideFileBytes;

// Reads an installed copy's "launcher.json": a regular file of at most
// kMaxOverrideBytes. Anything else (missing, unreadable, a folder, a named
// pipe, a larger file) gives nothing, and nothing waits.
std::optional<std::string> ReadOverrideFile(const std::filesystem::path& path);

// Decodes `json` over `cfg`, without exceptions. Keys present replace
// values, absent keys keep them; keys match without regard to letter case;
// unknown keys are ignored; null leaves a value alone. A text that is not
// valid JSON (or not an object) changes nothing and returns the decoder's
// error. A key whose value has the wrong type is skipped while the others
// still apply, and the first such mismatch is returned as the error.
common::Status DecodeConfig(std::string_view json, config& cfg);

}  // namespace launcher
