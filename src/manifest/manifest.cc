// The release list: signature check, decoding (decode.cc), validation, the
// safe-path rule, and the writer used by the publisher's tool. Everything
// here is a pure function of its arguments and safe on any thread.
#include "manifest/manifest.h"

#include <charconv>
#include <cstring>
#include <deque>
#include <functional>

#include "common/quote.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "manifest/decode.h"

namespace manifest {
namespace {

constexpr char kMalformedSignature[] = "the release signature is malformed";
constexpr char kSignatureMismatch[] =
    "the release signature does not match: the files were not published by this server's "
    "owner, or were changed on the way";
constexpr int64_t kFormat = 1;

// Length of a Unicode white-space rune at the start of `s` (the set Go's
// strings.TrimSpace removes), or 0.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  if (common::IsSpace(s[0])) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

size_t SpaceBefore(std::string_view s) {
  if (s.empty()) return 0;
  if (common::IsSpace(s.back())) return 1;
  for (size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// White space trimmed at both ends, as Go's strings.TrimSpace does it (so a
// signature file that another tool ends with, say, a no-break space still
// reads the same everywhere).
std::string_view TrimUnicodeSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

bool IsAsciiLowerOnly(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ---- writer -----------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy valid UTF-8 as it is; invalid bytes cannot be written in JSON
    // and become U+FFFD, as Go's encoder does.
    size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + i);
    const size_t left = s.size() - i;
    auto cont = [&](size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) && !(c == 0xE0 && p[1] < 0xA0) &&
               !(c == 0xED && p[1] >= 0xA0)) {
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) &&
               !(c == 0xF0 && p[1] < 0x90) && !(c == 0xF4 && p[1] >= 0x90)) {
      n = 4;
    }
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escaped as Go does.
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendKey(std::string& out, bool& first, const char* key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

bool validSHA(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool SafePath(std::string_view path) {
  if (path.empty()) return false;
  for (char c : path) {
    if (c == '\\' || c == ':' || c == '\0') return false;
  }
  if (path.front() == '/') return false;
  // The element rule below refuses empty elements (repeated, leading or
  // trailing slashes) and "." and ".." elements, which are exactly what
  // lexical cleaning would change; a path that passes it is its own clean
  // form, so that condition needs no separate pass.
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (elem.back() == '.' || elem.back() == ' ') return false;
    start = slash + 1;
  }
  return true;
}

common::Status Manifest::Validate() const {
  auto unsafe = [](std::string_view p) {
    return common::Fail("the release list has an unsafe path: " + common::Quote(p));
  };
  if (!SafePath(Game)) return unsafe(Game);
  for (const auto& d : Dirs) {
    if (!SafePath(d)) return unsafe(d);
  }

  // Duplicates are found with an open-addressing table of entry indices
  // keyed by the lower-cased path: linear in the number of files and small
  // (a view and two slots per file), since paths that are already lower-case
  // ASCII are viewed in place rather than copied.
  const size_t n = Files.size();
  std::vector<std::string_view> keys(n);
  std::deque<std::string> lowered;  // elements never move, so views stay valid
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  const size_t mask = cap - 1;
  std::vector<uint32_t> table(cap, 0);  // entry index + 1; 0 is an empty slot
  const std::hash<std::string_view> hasher;

  for (size_t i = 0; i < n; ++i) {
    const File& f = Files[i];
    if (!SafePath(f.Path)) return unsafe(f.Path);
    if (!validSHA(f.SHA256) || f.Size < 0) {
      return common::Fail("the release list has a malformed entry for " + common::Quote(f.Path));
    }
    if (!f.Mode.empty() && f.Mode != "keep") {
      return common::Fail("the release list has an unknown mode " + common::Quote(f.Mode) +
                          " for " + common::Quote(f.Path));
    }
    std::string_view key = f.Path;
    if (!IsAsciiLowerOnly(key)) {
      lowered.push_back(common::Lower(key));
      key = lowered.back();
    }
    size_t slot = hasher(key) & mask;
    for (uint32_t at; (at = table[slot]) != 0; slot = (slot + 1) & mask) {
      if (keys[at - 1] == key) {
        return common::Fail("the release list has " + common::Quote(f.Path) + " twice");
      }
    }
    keys[i] = key;
    table[slot] = static_cast<uint32_t>(i + 1);
  }

  if (launcher && !validSHA(launcher->SHA256)) {
    return common::Fail("the release list has a malformed launcher entry");
  }
  return common::Ok();
}

common::Result<Manifest> Parse(std::string_view json, std::string_view sig_file,
                               std::string_view public_key) {
  auto sig = common::HexDecode(TrimUnicodeSpace(sig_file));
  if (!sig || sig->size() != 64) return common::Fail(kMalformedSignature);
  if (public_key.size() != 32 || !crypto::Ed25519Verify(public_key, json, *sig)) {
    return common::Fail(kSignatureMismatch);
  }
  auto m = internal::Decode(json);
  if (!m) return common::Fail(common::Error::Wrap("the release list cannot be read", m.error()));
  if (m->Format != kFormat) {
    return common::Fail(common::Printf(
        "the release list has format %lld; this launcher reads format %lld, update the launcher",
        static_cast<long long>(m->Format), static_cast<long long>(kFormat)));
  }
  if (auto st = m->Validate(); !st) return common::Fail(st.error());
  return m;
}

std::string Encode(const Manifest& m) {
  std::string out;
  // About 120 bytes per file entry; one allocation for typical lists.
  out.reserve(256 + m.Files.size() * 128);
  bool first = true;
  out += '{';
  AppendKey(out, first, "format");
  AppendInt(out, m.Format);
  AppendKey(out, first, "version");
  AppendQuoted(out, m.Version);
  AppendKey(out, first, "created");
  AppendQuoted(out, m.Created);
  if (!m.Notes.empty()) {
    AppendKey(out, first, "notes");
    AppendQuoted(out, m.Notes);
  }
  AppendKey(out, first, "game");
  AppendQuoted(out, m.Game);
  if (!m.Dirs.empty()) {
    AppendKey(out, first, "dirs");
    out += '[';
    for (size_t i = 0; i < m.Dirs.size(); ++i) {
      if (i) out += ',';
      AppendQuoted(out, m.Dirs[i]);
    }
    out += ']';
  }
  if (m.launcher) {
    const Launcher& l = *m.launcher;
    AppendKey(out, first, "launcher");
    bool lf = true;
    out += '{';
    AppendKey(out, lf, "version");
    AppendQuoted(out, l.Version);
    AppendKey(out, lf, "size");
    AppendInt(out, l.Size);
    AppendKey(out, lf, "sha256");
    AppendQuoted(out, l.SHA256);
    if (l.Gzip) {
      AppendKey(out, lf, "gzip");
      out += "true";
    }
    if (l.Packed != 0) {
      AppendKey(out, lf, "packed");
      AppendInt(out, l.Packed);
    }
    out += '}';
  }
  AppendKey(out, first, "files");
  out += '[';
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const File& f = m.Files[i];
    if (i) out += ',';
    bool ff = true;
    out += '{';
    AppendKey(out, ff, "p");
    AppendQuoted(out, f.Path);
    AppendKey(out, ff, "s");
    AppendInt(out, f.Size);
    AppendKey(out, ff, "h");
    AppendQuoted(out, f.SHA256);
    if (f.Gzip) {
      AppendKey(out, ff, "z");
      out += "true";
    }
    if (f.Packed != 0) {
      AppendKey(out, ff, "c");
      AppendInt(out, f.Packed);
    }
    if (!f.Mode.empty()) {
      AppendKey(out, ff, "m");
      AppendQuoted(out, f.Mode);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace manifest
