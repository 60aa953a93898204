// Client texts: decoding, the string-table matcher and the file step.
#include "launcher/client_text.h"

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json_text.h"
#include "common/limits.h"
#include "common/strings.h"
#include "launcher/news.h"
#include "launcher/replace_file.h"

namespace launcher {

namespace {

using common::Fail;
using Json = nlohmann::ordered_json;

constexpr size_t kMaxText = 200;
constexpr std::chrono::milliseconds kTextsLimit = common::kClientTextsTimeout;

// Names the JSON type for error messages. The library keeps signed, unsigned and floating-point
// numbers as separate types; the default case gives them one name.
const char* KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Replaces the value of every line of `key` in `table`. A line matches when
// it is, from its start: blanks, the key, blanks, "{", bytes other than "}",
// CR and LF, then "}".
std::string ReplaceValues(std::string_view table, std::string_view key, std::string_view text) {
  std::string out;
  out.reserve(table.size());
  size_t line = 0;
  // The bound includes table.size() so that the empty rest after a final LF gets its own pass. For
  // "a\n", the first pass copies "a" and the LF and sets line to 2; the second finds no LF,
  // appends nothing and leaves at the break. An empty table takes just that last pass.
  while (line <= table.size()) {
    size_t eol = table.find('\n', line);
    if (eol == std::string_view::npos) eol = table.size();
    // One line without its LF; CR stays part of it and never matches a value.
    std::string_view s = table.substr(line, eol - line);
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    bool matched = false;
    size_t open = 0, close = 0;
    // Only blanks may stand between the key and the brace, so a longer name that begins with the
    // key fails at the "{" check below: in "Game_Window_TitleX {Old}" the byte after the key is
    // "X".
    if (s.substr(i).starts_with(key)) {
      i += key.size();
      while (i < s.size() && IsBlank(s[i])) ++i;
      if (i < s.size() && s[i] == '{') {
        open = i;
        size_t j = i + 1;
        while (j < s.size() && s[j] != '}' && s[j] != '\r') ++j;
        if (j < s.size() && s[j] == '}') {
          close = j;
          matched = true;
        }
      }
    }
    if (matched) {
      out.append(s.substr(0, open + 1));
      out.append(text);
      out.append(s.substr(close));
    } else {
      out.append(s);
    }
    // The last line has no LF of its own, so none is added.
    if (eol == table.size()) break;
    out += '\n';
    line = eol + 1;
  }
  return out;
}

}  // namespace

bool textAllowed(std::string_view text) {
  if (text.size() > kMaxText) return false;
  for (char c : text) {
    // Bytes from 0x80 up fail whichever way char is signed: as negative values they are below
    // 0x20, as positive ones above 0x7E. A "}" in a text would end the value early the next time
    // the table is patched.
    if (c < 0x20 || c > 0x7E || c == '{' || c == '}') return false;
  }
  return true;
}

common::Result<clientTexts> parseClientTexts(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // The JSON reader would skip a mark of its own; only one is allowed.
  if (bytes.starts_with("\xEF\xBB\xBF")) return Fail("json: unexpected byte-order mark");
  // Checked on the raw bytes, before a tree of that depth can exist.
  if (common::JSONNestedDeeper(bytes, common::kJSONDepthLimit)) {
    return Fail("json: the document is nested too deeply");
  }
  Json doc;
  try {
    doc = Json::parse(bytes);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(KindOf(doc)) + " into clientTexts");
  }
  clientTexts texts;
  for (const auto& [key, value] : doc.items()) {
    if (!common::EqualFoldAscii(key, "strings") || value.is_null()) continue;
    if (!value.is_object()) {
      return Fail("json: cannot unmarshal " + std::string(KindOf(value)) +
                  " into clientTexts field strings of type map[string]string");
    }
    for (const auto& [name, text] : value.items()) {
      if (!text.is_string()) {
        // One bad text rejects the whole document, so a caller never gets part of it.
        return Fail("json: cannot unmarshal " + std::string(KindOf(text)) +
                    " into clientTexts field strings of type string");
      }
      texts.Strings[name] = text.get<std::string>();
    }
  }
  return texts;
}

std::string patchStrTable(std::string_view table, const clientTexts& texts) {
  std::string out(table);
  for (std::string_view key : strTableKeys) {
    auto it = texts.Strings.find(std::string(key));
    if (it == texts.Strings.end() || !textAllowed(it->second)) continue;
    // ReplaceValues builds a separate string, so its view of the old bytes stays valid until the
    // assignment. Each key works on the result of the keys before it.
    out = ReplaceValues(out, key, it->second);
  }
  return out;
}

std::filesystem::path clientTextCachePath(const std::filesystem::path& dir) {
  return dir / ".quillfen" / "client-text.json";
}

std::optional<clientTexts> loadClientTexts(net::Client& client, std::stop_token stop,
                                           const std::filesystem::path& dir,
                                           const std::string& url) {
  const std::filesystem::path cache = clientTextCachePath(dir);
  if (!url.empty()) {
    if (auto body = fetch(client, stop, url, kTextsLimit)) {
      // The body is parsed before it is cached, so a broken document cannot replace a usable
      // cache. A failed fetch or parse falls through to the cache below.
      if (auto texts = parseClientTexts(*body)) {
        (void)replaceDataFile(cache, *body);
        return std::move(*texts);
      }
    }
  }
  if (auto data = common::ReadFile(cache)) {
    if (auto texts = parseClientTexts(*data)) return std::move(*texts);
  }
  return std::nullopt;
}

const manifest::File* strTableEntry(const manifest::Manifest& m) {
  for (const manifest::File& f : m.Files) {
    if (common::EqualFoldAscii(f.Path, "System/StrTable.txt")) return &f;
  }
  return nullptr;
}

std::filesystem::path strTableTempPath(const std::filesystem::path& table) {
  std::filesystem::path tmp = table;
  // Appending with += extends the file name, where / would add a folder level. The temporary file
  // therefore lies beside the table, and the rename stays within one folder.
  tmp += ".qln-text";
  return tmp;
}

StrTablePatch patchInstalledStrTable(const std::filesystem::path& dir, const manifest::Manifest& m,
                                     const clientTexts& texts) {
  if (texts.Strings.empty()) return {};
  const manifest::File* entry = strTableEntry(m);
  if (entry == nullptr) return {};
  // Going through u8string makes the path read the release's bytes as UTF-8; Windows would take a
  // narrow string to be in the active code page.
  std::filesystem::path local =
      dir / std::filesystem::path(std::u8string(entry->Path.begin(), entry->Path.end()));
  local.make_preferred();
  auto data = common::ReadFile(local);
  if (!data) return {};
  std::string patched = patchStrTable(*data, texts);
  if (patched == *data) return {entry, false};
  if (!replaceFileVia(strTableTempPath(local), local, patched)) return {};
  return {entry, true};
}

}  // namespace launcher
