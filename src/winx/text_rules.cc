// Platform-free text rules of winx: the compatibility-layer word list, Go-like
// lexical path cleaning, Windows command-line quoting (used by the Windows
// backend, tested everywhere) and a small hash for derived names. Pure
// functions.
#include <string>
#include <vector>

#include "common/strings.h"
#include "winx/internal.h"

namespace winx::internal {
namespace {

bool SameWord(std::string_view a, std::string_view b) {
  return common::Lower(a) == common::Lower(b);
}

}  // namespace

// No value means the word is already there in some letter case and nothing needs writing. Empty
// text gains the "~" marker first, so adding W gives "~ W".
std::optional<std::string> LayersWithWord(std::string_view old_text, std::string_view word) {
  for (const std::string& w : common::Fields(old_text)) {
    if (SameWord(w, word)) return std::nullopt;
  }
  std::string out = old_text.empty() ? std::string("~") : std::string(old_text);
  out += ' ';
  out += word;
  return out;
}

// Drops each match, ignoring case. No value means no words are left worth storing: "~ A" without
// "a" leaves only the marker, while "~ A B" gives "~ B".
std::optional<std::string> LayersWithoutWord(std::string_view old_text, std::string_view word) {
  std::vector<std::string> kept;
  for (std::string& w : common::Fields(old_text)) {
    if (!SameWord(w, word)) kept.push_back(std::move(w));
  }
  if (kept.empty() || (kept.size() == 1 && kept[0] == "~")) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ' ';
    out += kept[i];
  }
  return out;
}

// Works on the text alone, never the disk: "/a/../../b" becomes "/b", "../a/./b/.." becomes "../a"
// and empty text becomes ".".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." must not be popped, or "../.." would collapse to ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;  // ".." right after the root is the root
    }
    parts.push_back(elem);
  }
  if (!rooted && parts.empty()) return std::string(".");
  std::string out;
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/" and not ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  // Backslashes alone need no quoting, since they are special only before a quote.
  if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote itself: one becomes
      // three.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes would otherwise escape the closing quote.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += QuoteWindowsArg(a);
  }
  return line;
}

// 64-bit FNV-1a: XOR first, then multiply, wrapping modulo 2^64. Reading bytes as unsigned keeps
// values above 127 from sign-extending. Changing it changes every name derived from it.
uint64_t Hash64(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace winx::internal
