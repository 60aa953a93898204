// Published client texts: a small JSON document on the file server that
// replaces a few entries of the game client's string table,
// "System/StrTable.txt" (window titles, a copyright notice and two
// addresses), without a new release.
//
// The string table is bytes to us. A value line is: at the start of a line,
// optional spaces or tabs, the key, optional spaces or tabs, "{", the value
// (no "}", CR or LF), "}", then anything up to the line end. Patching
// changes only the bytes between the braces of matching lines; everything
// else, line endings and trailing comments included, stays as it was.
//
// What the update run does at its end, in these pieces:
//   auto texts = loadClientTexts(client, run_stop, dir, cfg.ClientText);
//   if (!texts) return;
//   StrTablePatch p = patchInstalledStrTable(dir, release, *texts);
//   if (p.entry != nullptr && state.MarkPatched(dir, *p.entry)) (void)state.Save(dir);
// The state is marked also when the file already held the texts
// (p.changed false), so that the next ordinary check accepts it.
//
// Threads: plain functions; they run on the update run's task.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "manifest/manifest.h"
#include "net/http.h"

namespace launcher {

// The decoded document: text key to its new text. Empty: nothing to apply.
struct clientTexts {
  std::map<std::string, std::string> Strings;  // "strings"
};

// The keys that may be patched, in the order they are applied.
inline constexpr std::array<std::string_view, 5> strTableKeys = {
    "Copyright", "Game_Window_Title", "Game_Window_40561_Title", "SvrDownLoad", "OVKHelperURL"};

// The text rules: at most 200 bytes, each in the printable ASCII range from
// space to tilde, but neither "{" nor "}". The empty text passes.
bool textAllowed(std::string_view text);

// Decodes a client-text document: an optional UTF-8 byte-order mark, then a
// JSON object whose member "strings" (matched without regard to ASCII letter
// case; other members ignored) is missing, null or an object of strings. Any
// other value there, or a document that is not a JSON object, is an error.
common::Result<clientTexts> parseClientTexts(std::string_view bytes);

// The string table with the texts applied, key by key in strTableKeys order:
// a key absent from the texts (keys compare exactly) or whose text breaks
// the rules is skipped; otherwise the value of every line of that key is
// replaced by the text, taken literally. Returns the input unchanged when
// nothing applied.
std::string patchStrTable(std::string_view table, const clientTexts& texts);

// The cache of an install folder: DIR/.quillfen/client-text.json.
std::filesystem::path clientTextCachePath(const std::filesystem::path& dir);

// The texts to apply: the document at `url` (skipped when `url` is empty),
// fetched within 10 seconds that also end when `stop` is requested; when it
// decodes it is kept as the cache, byte for byte (written beside the cache
// and renamed over it; failures ignored; the data folder is not made).
// Otherwise the cache, when it decodes; else nothing.
std::optional<clientTexts> loadClientTexts(net::Client& client, std::stop_token stop,
                                           const std::filesystem::path& dir,
                                           const std::string& url);

// The release's string table: its first entry whose path is
// "System/StrTable.txt" ignoring letter case, or nullptr.
const manifest::File* strTableEntry(const manifest::Manifest& m);

// The temporary file the string table is written to before the rename.
std::filesystem::path strTableTempPath(const std::filesystem::path& table);

struct StrTablePatch {
  // The release entry to record as patched in the state, or nullptr when the
  // caller must leave the state alone (no texts, no string table in the
  // release, file unreadable, or the new file could not be put in place).
  // Points into the Manifest passed in.
  const manifest::File* entry = nullptr;
  // Whether the file on disk was rewritten.
  bool changed = false;
};

// Patches the string table of the install folder `dir` as released in `m`:
// reads it, applies the texts and, when the bytes differ, writes them to
// strTableTempPath and renames that over the file (a failed write or rename
// removes the temporary file and leaves the table as it was). The state is
// not touched here; see StrTablePatch.
StrTablePatch patchInstalledStrTable(const std::filesystem::path& dir, const manifest::Manifest& m,
                                     const clientTexts& texts);

}  // namespace launcher
