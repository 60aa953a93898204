// The options table and the reading, checking and writing of ClientOpt.txt.
//
// Write replaces the file through a temporary file beside it and a rename,
// so a crash or a full disk in the middle of a save leaves the player's old
// settings whole. The read-only attribute that the client respects is
// cleared only for the rename (Windows refuses to replace a read-only file)
// and set again afterwards.
#include "gameopt/gameopt.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/files.h"
#include "gameopt/readonly.h"

namespace gameopt {

namespace {

using common::Fail;
using common::Ok;

// The list is built on the first call, which C++ makes thread-safe, and the same vector is
// returned from then on, so the pointers from Find and the span from Options stay valid. Its order
// decides the order of the lines Write puts out, the page's list and which bad value Validate
// reports first.
const std::vector<Option>& Table() {
  // Fields follow Option: key, label, group, choices, hidden, default. With choices the default is
  // an index, so ESOP_Effect's 2 means "Medium"; an empty list that is not hidden makes an on/off
  // setting.
  static const std::vector<Option> kTable = {
      {"ESOP_Res", "Resolution", "Display",
       {"1024 x 768", "Screen size (auto)", "1366 x 768", "1600 x 900", "1920 x 1080",
        "2560 x 1440"},
       false, 0},
      {"ESOP_HZ", "Refresh rate", "Display", {"Default", "60 Hz", "75 Hz", "85 Hz", "100 Hz"},
       false, 0},
      {"ESOP_Win", "Window mode", "Display", {}, false, 1},
      {"ESOP_TrnView", "Terrain view distance", "Graphics",
       {"Near", "Fairly near", "Medium", "Fairly far", "Far"}, false, 2},
      {"ESOP_RoleView", "Character view distance", "Graphics",
       {"Near", "Fairly near", "Medium", "Far"}, false, 2},
      {"ESOP_Effect", "Effects", "Graphics", {"Low", "Fairly low", "Medium", "High"}, false, 2},
      {"ESOP_Shadow", "Dynamic shadows", "Graphics", {}, false, 1},
      {"ESOP_AniTree", "Moving plants", "Graphics", {}, false, 1},
      {"ESOP_Music", "Music", "Sound", {}, false, 1},
      {"ESOP_Sound", "Sound effects", "Sound", {}, false, 1},
      {"ESOP_MusicVol", "Music volume", "Sound", {}, true, 128},
      {"ESOP_SoundVol", "Sound volume", "Sound", {}, true, 128},
      {"ESOP_Weather", "Weather effects", "Graphics", {}, false, 0},
      {"ESOP_Blur", "Soft light (glow)", "Graphics", {}, false, 0},
      {"ESOP_Keyboard", "Move with the keyboard", "Controls", {}, false, 0},
      {"ESOP_LockCamera", "Lock the camera", "Controls", {}, false, 0},
      {"ESOP_Reflect", "Water surface", "Graphics", {"Low", "Medium", "High"}, false, 1},
      {"ESOP_TrnLevel", "Terrain detail", "Graphics", {"Low", "High"}, false, 1},
      {"ESOP_TrnSpecular", "Terrain highlights", "Graphics", {}, false, 0},
  };
  return kTable;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsKeyChar(char c) { return IsKeyStart(c) || IsDigit(c); }

// A line that has the shape of a setting: its key and the digits of its
// number (with the sign). The number may still be too large for 64 bits.
struct SettingLine {
  std::string_view key;
  std::string_view number;
};

// Walks the line once with `i`, which each step leaves just past what it accepted. For "\tESOP_HZ
// = -2 ; x" the key is "ESOP_HZ" and the number "-2". Both are views into `s`, so the text must
// outlive them, and after a false return `out` may already hold a key.
bool MatchLine(std::string_view s, SettingLine* out) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && IsSpace(s[i])) ++i;
  };
  skip_space();
  if (i == s.size() || !IsKeyStart(s[i])) return false;
  const size_t key_start = i;
  while (i < s.size() && IsKeyChar(s[i])) ++i;
  out->key = s.substr(key_start, i - key_start);
  skip_space();
  if (i == s.size() || s[i] != '=') return false;
  ++i;
  skip_space();
  const size_t num_start = i;
  if (i < s.size() && s[i] == '-') ++i;
  const size_t digits = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == digits) return false;
  out->number = s.substr(num_start, i - num_start);
  skip_space();
  return i < s.size() && s[i] == ';';
}

// from_chars takes a leading minus but no plus and depends on no locale. A number such as
// 9223372036854775808, one above the largest int64_t, gives an error code and so false.
bool ToInt64(std::string_view digits, int64_t* value) {
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// Calls `fn` with each piece of `data` between LFs, the last one included.
template <class Fn>
void ForEachLine(std::string_view data, Fn fn) {
  // Empty data gives one empty piece, and "a\nb\n" gives "a", "b" and "". Empty pieces fail
  // MatchLine, so the callers need no special case for them.
  size_t start = 0;
  for (;;) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) {
      fn(data.substr(start));
      return;
    }
    fn(data.substr(start, end - start));
    start = end + 1;
  }
}

// The file's text without a UTF-8 byte-order mark, which would otherwise
// hide the setting on the first line.
std::string_view WithoutMark(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  return data;
}

// A failure other than a missing path gives a type other than not_found, so a file that exists but
// cannot be looked at is not taken for a missing one. The error_code form reports such failures
// without throwing.
bool NotFound(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found;
}

// Gives UTF-8 on Windows too, where path::string() would convert to the code page.
std::string PathText(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

constexpr std::string_view kLineEnd = "\r\r\n";

}  // namespace

std::span<const Option> Options() { return Table(); }

const Option* Find(std::string_view key) {
  for (const Option& o : Table()) {
    if (o.Key == key) return &o;
  }
  return nullptr;
}

std::filesystem::path TempPath(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  // += adds to the file name without a separator: "ClientOpt.txt" becomes "ClientOpt.txt.qln-opt"
  // in the same folder, so the rename replaces a neighbour and need not move data between folders.
  tmp += ".qln-opt";
  return tmp;
}

common::Result<Values> Read(const std::filesystem::path& path) {
  Values values;
  // Every table key gets a value here before the file is read; the at() in Write depends on it.
  for (const Option& o : Table()) values[o.Key] = o.Default;
  auto data = common::ReadFile(path);
  if (!data) {
    if (NotFound(path)) return values;
    return Fail(data.error());
  }
  ForEachLine(WithoutMark(*data), [&](std::string_view line) {
    SettingLine m;
    int64_t v = 0;
    // A line whose number does not fit changes nothing: after an earlier "ESOP_Res = 2;" the value
    // stays 2.
    if (MatchLine(line, &m) && ToInt64(m.number, &v)) values[std::string(m.key)] = v;
  });
  return values;
}

common::Status Validate(const Values& values) {
  for (const Option& o : Table()) {
    if (o.Hidden) continue;
    auto it = values.find(o.Key);
    if (it == values.end()) continue;
    const int64_t v = it->second;
    if (!o.Choices.empty()) {
      if (v < 0 || v >= static_cast<int64_t>(o.Choices.size())) {
        return Fail(o.Label + ": " + std::to_string(v) + " is not one of the choices");
      }
    } else if (v < 0) {
      // Numbers above 1 pass the check, since Write turns them into 1.
      return Fail(o.Label + ": " + std::to_string(v) + " is not on or off");
    }
  }
  return Ok();
}

common::Status Write(const std::filesystem::path& path, const Values& values) {
  if (auto ok = Validate(values); !ok) return ok;
  auto current = Read(path);
  if (!current) return Fail(current.error());

  std::string content;
  for (const Option& o : Table()) {
    int64_t v = 0;
    if (auto given = values.find(o.Key); given != values.end()) {
      v = given->second;
      // IsOnOff is false for the hidden volumes, so a given 100 is stored as 100 and not as 1.
      if (o.IsOnOff() && v != 0) v = 1;
    } else {
      // A value taken from the file is neither checked nor reduced to 1.
      v = current->at(o.Key);
    }
    content += o.Key;
    content += " = ";
    content += std::to_string(v);
    content += ';';
    content += kLineEnd;
  }
  // The file is read again as text, because the map from Read has lost the order, spacing and
  // trailing text of the other keys' lines.
  if (auto old = common::ReadFile(path)) {
    ForEachLine(WithoutMark(*old), [&](std::string_view line) {
      SettingLine m;
      // Table keys were written above, so their old lines are left out, duplicates included.
      if (!MatchLine(line, &m) || Find(m.key) != nullptr) return;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      content += line;
      content += kLineEnd;
    });
  }

  // The new content goes to a file beside the old one first; only a
  // complete file is renamed over it.
  const std::filesystem::path tmp = TempPath(path);
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  auto discard = [&] { std::filesystem::remove(tmp, ec); };
  if (auto wrote = common::WriteFile(tmp, content); !wrote) {
    discard();
    return wrote;
  }
  // The replacement keeps the permissions of the file it replaces.
  if (auto st = std::filesystem::status(path, ec); !ec && std::filesystem::exists(st)) {
    // The old file is read-only after an earlier save; with owner_write added, 0440 becomes 0640
    // for the new one. The last step of the save takes the bit away again.
    std::filesystem::permissions(tmp, st.permissions() | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
  }

  // Tells the failure path of the rename whether the attribute must be put back on the old file.
  bool cleared = false;
  if (!NotFound(path)) {
    auto read_only = internal::IsReadOnly(path);
    if (!read_only) {
      discard();
      return Fail(read_only.error());
    }
    if (*read_only) {
      if (auto st = internal::SetReadOnly(path, false); !st) {
        discard();
        return st;
      }
      cleared = true;
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    // The message is built before discard(), which uses the same `ec` and would overwrite the
    // rename's error.
    common::Error e("rename " + PathText(tmp) + " " + PathText(path) + ": " + ec.message());
    discard();
    if (cleared) (void)internal::SetReadOnly(path, true);
    return Fail(std::move(e));
  }
  return internal::SetReadOnly(path, true);
}

nlohmann::json OptionsJSON() {
  nlohmann::json list = nlohmann::json::array();
  for (const Option& o : Table()) {
    nlohmann::json j = {{"key", o.Key}, {"label", o.Label}, {"group", o.Group}};
    if (!o.Choices.empty()) j["choices"] = o.Choices;
    if (o.Hidden) j["hidden"] = true;
    j["default"] = o.Default;
    list.push_back(std::move(j));
  }
  return list;
}

common::Result<nlohmann::json> PageOptions(const std::filesystem::path& path, bool game_running) {
  auto values = Read(path);
  if (!values) return Fail(values.error());
  // "values" holds the file's keys from outside the table too, as Read returns them.
  return nlohmann::json{{"options", OptionsJSON()},
                        {"values", *values},
                        {"gameRunning", game_running}};
}

std::string PageSave(const std::filesystem::path& path, const Values& values) {
  auto st = Write(path, values);
  if (st) return "";
  return "The settings were not saved: " + st.error().text();
}

}  // namespace gameopt
