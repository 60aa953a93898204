// The release list: signature check, decoding (decode.cc), validation, the
// safe-path rule, and the writer used by the publisher's tool. Everything
// here is a pure function of its arguments and safe on any thread.
#include "manifest/manifest.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json_text.h"
#include "common/quote.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "manifest/decode.h"

namespace manifest {
namespace {

constexpr char kMalformedSignature[] = "the release signature is malformed";
constexpr char kSignatureMismatchText[] =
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

// A hash of the bytes with ASCII capitals folded to lower case, eight bytes
// at a time; `ascii` tells whether every byte was below 0x80. Other bytes
// are taken as they are, so two texts that compare equal under ASCII case
// folding always hash alike.
uint64_t FoldHash(std::string_view s, bool& ascii) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto fold = [&](uint64_t w) {
    const uint64_t x = w & kLow7;
    const uint64_t ge_a = x + 0x3f3f3f3f3f3f3f3full;  // high bit: x >= 'A'
    const uint64_t gt_z = x + 0x2525252525252525ull;  // high bit: x > 'Z'
    const uint64_t upper = ge_a & ~gt_z & ~w & kHigh;
    return w | (upper >> 2);  // 0x80 >> 2 is the case bit 0x20
  };
  uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    seen |= w;
    h = (h ^ fold(w)) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    seen |= w;
    h = (h ^ fold(w)) * 0xff51afd7ed558ccdull;
  }
  ascii = (seen & kHigh) == 0;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

// ---- writer -----------------------------------------------------------------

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

namespace internal {

bool validSHA(std::string_view s) {
  if (s.size() != 64) return false;
  // Eight characters at a time: every byte must be below 0x80 and within
  // '0'..'9' or 'a'..'f'. With the high bits known clear, adding a constant
  // to each byte sets its high bit exactly when the byte is at least some
  // bound, without carries into the next byte.
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t bad = 0;
  for (size_t i = 0; i < 64; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t x = w & ~kHigh;
    const uint64_t ge_0 = x + 0x5050505050505050ull;  // x >= '0'
    const uint64_t gt_9 = x + 0x4646464646464646ull;  // x > '9'
    const uint64_t ge_a = x + 0x1f1f1f1f1f1f1f1full;  // x >= 'a'
    const uint64_t gt_f = x + 0x1919191919191919ull;  // x > 'f'
    const uint64_t ok = ((ge_0 & ~gt_9) | (ge_a & ~gt_f)) & kHigh;
    bad |= (w & kHigh) | (ok ^ kHigh);
  }
  return bad == 0;
}

}  // namespace internal

namespace {

// 0xFF in each byte of the result where `v`'s byte is one SafePath must
// look at before a '/' or at the end: '/', '.' or ' '.
#if defined(__SSE2__)
inline __m128i EndsBadly(__m128i v) {
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')),
                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('.'))),
                      _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
}
#endif

inline bool EndsBadly(unsigned char c) { return c == '/' || c == '.' || c == ' '; }
inline bool Refused(unsigned char c) { return c == '\\' || c == ':' || c == 0; }

}  // namespace

bool SafePath(std::string_view path) {
  // The rules, restated over neighbouring bytes: no '\\', ':' or NUL
  // anywhere; no '/' at the start; no '/' right after a '/', a '.' or a
  // space (an empty element, or one ending in a dot or space, "." and ".."
  // included); and no '/', '.' or space at the end. Lexical cleaning changes
  // a path only through empty, "." or ".." elements or a leading or
  // trailing slash, all refused here, so that condition needs no pass of
  // its own. Branch-free so that the slashes in every path cost no
  // mispredictions.
  const size_t n = path.size();
  if (n == 0) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(path.data());
  if (s[0] == '/' || Refused(s[0]) || EndsBadly(s[n - 1])) return false;
  size_t i = 1;
  unsigned bad = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i - 1));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('/'));
    const __m128i refused = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8(':'))),
        _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    acc = _mm_or_si128(acc, _mm_or_si128(refused, _mm_and_si128(slash, EndsBadly(prev))));
  }
  bad = static_cast<unsigned>(_mm_movemask_epi8(acc));
#endif
  for (; i < n; ++i) {
    bad |= static_cast<unsigned>(Refused(s[i])) | (static_cast<unsigned>(s[i] == '/') &
                                                   static_cast<unsigned>(EndsBadly(s[i - 1])));
  }
  return bad == 0;
}

namespace {

// The slot of a path's length and last character (ASCII capitals folded)
// in a table of 65,536.
inline size_t EndSlot(size_t len, char last) {
  unsigned char c = static_cast<unsigned char>(last);
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
  return (len * 256 + c) & 0xffff;
}

// Whether a release path lies in the launcher's data folder ".quillfen" (or
// is that folder), in any letter case: the folder holds the state file and
// the copies of the release list, which a release must never overwrite.
bool InDataFolder(std::string_view path) {
  constexpr std::string_view kData = ".quillfen";
  return path.size() >= kData.size() && common::EqualFoldAscii(path.substr(0, kData.size()), kData) &&
         (path.size() == kData.size() || path[kData.size()] == '/');
}

}  // namespace

common::Status Manifest::Validate() const {
  auto unsafe = [](std::string_view p) {
    return common::Fail("the release list has an unsafe path: " + common::Quote(p));
  };
  if (!SafePath(Game)) return unsafe(Game);
  for (const auto& d : Dirs) {
    if (!SafePath(d) || InDataFolder(d)) return unsafe(d);
  }

  // Duplicates are found with an open-addressing table of entry indices,
  // linear in the number of files and small (a view and two slots per
  // file). ASCII paths, nearly all of them, are not copied: they are viewed
  // in place, hashed and compared with ASCII case folding. Other paths are
  // lower-cased into a copy first; as the copy has no ASCII capitals left,
  // the same folding comparison is exact between the two kinds too.
  const size_t n = Files.size();
  std::vector<std::string_view> keys(n);
  std::deque<std::string> lowered;  // elements never move, so views stay valid
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  const size_t mask = cap - 1;
  // A slot holds the entry index + 1 (0: empty) in its low half and the
  // upper half of the key's hash above it, so that most probes that do not
  // match are settled without reading another entry's path. (A release
  // list of 2^32 entries would need hundreds of gigabytes of memory.)
  std::vector<uint64_t> table(cap, 0);

  // The table is far larger than a processor cache, so each entry's key and
  // hash are made a few entries ahead and its slot fetched into the cache
  // while earlier entries are checked. Every check still happens in entry
  // order.
  constexpr size_t kAhead = 16;
  uint64_t hashes[kAhead];
  std::vector<uint8_t> ends(1 << 16, 0);
  auto prepare = [&](size_t j) {
    std::string_view key = Files[j].Path;
    bool ascii;
    uint64_t h = FoldHash(key, ascii);
    if (!ascii) {
      lowered.push_back(common::Lower(key));
      key = lowered.back();
      h = FoldHash(key, ascii);
    }
    keys[j] = key;
    hashes[j % kAhead] = h;
    __builtin_prefetch(&table[h & mask]);
    // Which lengths and last characters the files' paths have: a folder
    // whose pair no file has cannot be a file, and is not looked up.
    ends[EndSlot(key.size(), key.back())] = 1;
  };
  for (size_t j = 0; j < kAhead && j < n; ++j) prepare(j);

  for (size_t i = 0; i < n; ++i) {
    const File& f = Files[i];
    if (!SafePath(f.Path) || InDataFolder(f.Path)) return unsafe(f.Path);
    if (!internal::validSHA(f.SHA256) || f.Size < 0) {
      return common::Fail("the release list has a malformed entry for " + common::Quote(f.Path));
    }
    if (!f.Mode.empty() && f.Mode != "keep") {
      return common::Fail("the release list has an unknown mode " + common::Quote(f.Mode) +
                          " for " + common::Quote(f.Path));
    }
    const std::string_view key = keys[i];
    const uint64_t hash = hashes[i % kAhead];
    if (i + kAhead < n) prepare(i + kAhead);
    const uint64_t tag = hash & 0xffffffff00000000ull;
    size_t slot = hash & mask;
    for (uint64_t at; (at = table[slot]) != 0; slot = (slot + 1) & mask) {
      if ((at & 0xffffffff00000000ull) == tag &&
          common::EqualFoldAscii(keys[(at & 0xffffffffu) - 1], key)) {
        return common::Fail("the release list has " + common::Quote(f.Path) + " twice");
      }
    }
    table[slot] = tag | static_cast<uint32_t>(i + 1);
  }

  // A path cannot be a file and a folder at once: no file may lie inside
  // another file's path ("a" and "a/b"), nor may a folder of Dirs, or one
  // inside it, be a file's path. Every folder above each file and each
  // entry of Dirs is looked up among the files' folded paths.
  auto file_at_hashed = [&](uint64_t hash, std::string_view key) -> const File* {
    const uint64_t tag = hash & 0xffffffff00000000ull;
    for (size_t slot = hash & mask, at; (at = table[slot]) != 0; slot = (slot + 1) & mask) {
      if ((at & 0xffffffff00000000ull) == tag &&
          common::EqualFoldAscii(keys[(at & 0xffffffffu) - 1], key)) {
        return &Files[(at & 0xffffffffu) - 1];
      }
    }
    return nullptr;
  };
  auto file_at = [&](std::string_view key) {
    bool ascii;
    return file_at_hashed(FoldHash(key, ascii), key);
  };
  auto both = [](std::string_view p) {
    return common::Fail("the release list has " + common::Quote(p) +
                        " both as a file and as a folder");
  };
  // A folder that the previous entry's path has too was looked up already
  // (neighbouring entries usually share their folders); the others are
  // looked up only when some file's path has their length and last
  // character. The paths are read a few entries ahead.
  constexpr size_t kPathsAhead = 8;
  for (size_t i = 0; i < n; ++i) {
    if (i + kPathsAhead < n) __builtin_prefetch(keys[i + kPathsAhead].data());
    const std::string_view key = keys[i];
    const std::string_view prev = i > 0 ? keys[i - 1] : std::string_view();
    const size_t shared =
        std::mismatch(key.begin(), key.begin() + std::min(key.size(), prev.size()), prev.begin())
            .first -
        key.begin();
    for (size_t slash = key.find('/', shared); slash != std::string_view::npos;
         slash = key.find('/', slash + 1)) {
      if (!ends[EndSlot(slash, key[slash - 1])]) continue;
      if (const File* f = file_at(key.substr(0, slash))) return both(f->Path);
    }
  }
  for (const std::string& d : Dirs) {
    std::string folded;
    std::string_view key = d;
    bool ascii;
    (void)FoldHash(key, ascii);
    if (!ascii) {
      folded = common::Lower(d);
      key = folded;
    }
    for (size_t end = key.find('/');; end = key.find('/', end + 1)) {
      if (const File* f = file_at(key.substr(0, end))) return both(f->Path);
      if (end == std::string_view::npos) break;
    }
  }

  if (launcher && !internal::validSHA(launcher->SHA256)) {
    return common::Fail("the release list has a malformed launcher entry");
  }
  if (Serial < 0) {
    return common::Fail(common::Printf("the release list has a negative serial number %lld",
                                       static_cast<long long>(Serial)));
  }
  if (!Expires.empty() && !ParseExpires(Expires)) {
    return common::Fail("the release list has a malformed expiry time " + common::Quote(Expires));
  }
  return common::Ok();
}

namespace {

// Parse's steps; the bytes in `owned`, when given, are freed once decoded
// (validation reads only the decoded list).
common::Result<Manifest> ParseBytes(std::string_view json, std::string_view sig_file,
                                    std::string_view public_key, std::string* owned) {
  auto sig = common::HexDecode(TrimUnicodeSpace(sig_file));
  if (!sig || sig->size() != 64) return common::Fail(kMalformedSignature);
  if (public_key.size() != 32 || !crypto::Ed25519Verify(public_key, json, *sig)) {
    return common::Fail(common::Error(kSignatureMismatchText, kSignatureMismatch));
  }
  auto m = internal::Decode(json);
  if (owned != nullptr) std::string().swap(*owned);
  if (!m) return common::Fail(common::Error::Wrap("the release list cannot be read", m.error()));
  if (m->Format != kFormat) {
    return common::Fail(common::Printf(
        "the release list has format %lld; this launcher reads format %lld, update the launcher",
        static_cast<long long>(m->Format), static_cast<long long>(kFormat)));
  }
  if (auto st = m->Validate(); !st) return common::Fail(st.error());
  return m;
}

}  // namespace

common::Result<Manifest> Parse(std::string_view json, std::string_view sig_file,
                               std::string_view public_key) {
  return ParseBytes(json, sig_file, public_key, nullptr);
}

common::Result<Manifest> ParseOwned(std::string&& json, std::string_view sig_file,
                                    std::string_view public_key) {
  return ParseBytes(json, sig_file, public_key, &json);
}

std::string ObjectName(std::string_view sha256, bool gzip) {
  std::string name = "objects/";
  name += sha256.substr(0, 2);
  name += '/';
  name += sha256;
  if (gzip) name += ".gz";
  return name;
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
  common::AppendJSONString(out, m.Version);
  AppendKey(out, first, "created");
  common::AppendJSONString(out, m.Created);
  if (!m.Notes.empty()) {
    AppendKey(out, first, "notes");
    common::AppendJSONString(out, m.Notes);
  }
  AppendKey(out, first, "game");
  common::AppendJSONString(out, m.Game);
  if (m.Serial != 0) {
    AppendKey(out, first, "serial");
    AppendInt(out, m.Serial);
  }
  if (!m.Expires.empty()) {
    AppendKey(out, first, "expires");
    common::AppendJSONString(out, m.Expires);
  }
  if (!m.Dirs.empty()) {
    AppendKey(out, first, "dirs");
    out += '[';
    for (size_t i = 0; i < m.Dirs.size(); ++i) {
      if (i) out += ',';
      common::AppendJSONString(out, m.Dirs[i]);
    }
    out += ']';
  }
  if (m.launcher) {
    const Launcher& l = *m.launcher;
    AppendKey(out, first, "launcher");
    bool lf = true;
    out += '{';
    AppendKey(out, lf, "version");
    common::AppendJSONString(out, l.Version);
    AppendKey(out, lf, "size");
    AppendInt(out, l.Size);
    AppendKey(out, lf, "sha256");
    common::AppendJSONString(out, l.SHA256);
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
    common::AppendJSONString(out, f.Path);
    AppendKey(out, ff, "s");
    AppendInt(out, f.Size);
    AppendKey(out, ff, "h");
    common::AppendJSONString(out, f.SHA256);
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
      common::AppendJSONString(out, f.Mode);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool Digits(std::string_view s, size_t at, size_t n, int64_t* out) {
  if (at + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<int64_t> ParseExpires(std::string_view s) {
  int64_t y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 60) {
    return std::nullopt;
  }
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const size_t first = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == first) return std::nullopt;
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    offset = 0;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-') && at + 6 == s.size() &&
             s[at + 3] == ':') {
    int64_t oh, om;
    if (!Digits(s, at + 1, 2, &oh) || !Digits(s, at + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[at] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + std::min<int64_t>(sec, 59) -
         offset;
}

std::string FormatExpires(int64_t t) {
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t rem = t - days * 86400;
  // Civil date from days (the inverse of DaysFromCivil).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  return common::Printf("%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                        static_cast<long long>(m), static_cast<long long>(d),
                        static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                        static_cast<long long>(rem % 60));
}

}  // namespace manifest
