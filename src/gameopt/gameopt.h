// The game client's options file, "ClientOpt.txt" at the root of the install
// folder: the table of the nineteen settings the launcher's settings dialog
// edits, and reading, checking and writing the file.
//
// The file holds one setting per line, "KEY = NUMBER;" (white space optional,
// anything allowed after the semicolon), lines separated by LF. The client
// writes its lines ending in CR CR LF and so do we. After a save the file
// carries the read-only attribute (on POSIX systems: the owner's write bit is
// cleared), which keeps the client from overwriting the player's choices.
//
// Threads: nothing here keeps state; the functions may run on any thread,
// but two saves of the same file must not overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace gameopt {

// One editable setting. JSON names: "key", "label", "group", "choices" (left
// out when empty), "hidden" (left out when false), "default".
struct Option {
  std::string Key;                   // the key in the file, case-sensitive
  std::string Label;                 // shown in the dialog and in messages
  std::string Group;                 // the dialog section
  std::vector<std::string> Choices;  // names of the values 0, 1, ...; empty: on/off
  bool Hidden = false;               // not shown and not checked
  int64_t Default = 0;               // used when the file has no value

  bool IsOnOff() const { return Choices.empty() && !Hidden; }
};

// The nineteen options in file order (which is also the order the page
// shows them in).
std::span<const Option> Options();

// The option with this key (exact letter case), or nullptr.
const Option* Find(std::string_view key);

// Key to value. May hold keys that are not in the table.
using Values = std::map<std::string, int64_t>;

// The file's values over the table's defaults. A setting line is optional
// white space, a key of letters, digits and underscores not starting with a
// digit, optional white space, "=", optional white space, a decimal integer
// with an optional minus sign, optional white space and ";" (white space:
// space, tab, CR, LF, form feed); anything may follow. Keys are
// case-sensitive, the last line of a key wins, and lines whose number does
// not fit in 64 bits are ignored. Keys that are not in the table are read
// too. A UTF-8 byte-order mark at the start of the file is skipped. A
// missing file gives the defaults; any other read failure is the
// error.
common::Result<Values> Read(const std::filesystem::path& path);

// Checks the given values of the visible options of the table, in table
// order: "LABEL: N is not one of the choices" for a choice value outside the
// list, "LABEL: N is not on or off" for a negative on/off value. Keys that
// are absent, hidden or not in the table are not checked.
common::Status Validate(const Values& values);

// Saves `values` into the file: one line per table option in table order,
// "KEY = N;" + CR CR LF (given value, else the file's or the default; a given
// on/off value other than 0 is written as 1), then the file's setting lines
// of other keys as they were (their line endings made CR CR LF). Comments,
// blank and malformed lines are dropped, and given keys that are not in the
// table are not written.
//
// Nothing is written when the check fails. The new content goes to a
// temporary file beside the file that is then renamed over it, so the file
// is always either the old one or the new one. The file is read-only
// afterwards, whether it was before or not. Errors: the check's message,
// the read error, or the system's message for the step that failed; when
// only the final read-only step fails the new content is already in place.
// The new file keeps the old one's other permissions.
common::Status Write(const std::filesystem::path& path, const Values& values);

// The name of the temporary file Write uses beside `path`.
std::filesystem::path TempPath(const std::filesystem::path& path);

// The table as the page receives it: a list of Option objects.
nlohmann::json OptionsJSON();

// What the settings dialog's page functions answer, for the file at `path`:
// getOptions gets {"options": OptionsJSON(), "values": Read(path),
// "gameRunning": game_running}, or Read's error; saveOptions gets "" after
// a successful Write, else "The settings were not saved: " and its error.
common::Result<nlohmann::json> PageOptions(const std::filesystem::path& path, bool game_running);
std::string PageSave(const std::filesystem::path& path, const Values& values);

}  // namespace gameopt
