// A specialised JSON decoder for the release list. A release list may name
// 100,000 files and more, so no document tree is built: the bytes are read
// once, left to right, and every value lands directly in its field. The
// decoder is single-threaded and owns nothing beyond one call.
//
// Syntax follows RFC 8259 strictly (no comments, no trailing commas, no
// leading zeros, only JSON white space). Syntax errors name the problem and
// the byte offset at which it was found; type errors name the field
// ("files[12].s") and the types involved.
#include "manifest/decode.h"

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>


#include "common/json_text.h"
#include "common/limits.h"
#include "common/utf8.h"

namespace manifest::internal {
namespace {

// Where a value sits in the document, for type errors: "format",
// "files[12].s", "launcher.size", "dirs[3]".
struct Where {
  const char* outer;          // "files", "dirs", "launcher" or nullptr
  int64_t index = -1;         // element index, or -1
  const char* field = nullptr;  // key inside the element, or nullptr

  std::string Text() const {
    std::string s = outer ? outer : "";
    if (index >= 0) s += "[" + std::to_string(index) + "]";
    if (field != nullptr) {
      if (!s.empty()) s += ".";
      s += field;
    }
    return s;
  }
};

// Byte classes for the string scanner.
enum : uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh };

constexpr auto kStringClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

inline bool IsWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `key` names `field` (an ASCII lower-case name) the way Go's
// encoding/json matches keys: letters compared without regard to case,
// where case folding also maps U+017F (long s) to "s" and U+212A (Kelvin
// sign) to "k"; those are the only non-ASCII runes that fold onto ASCII.
bool FoldEquals(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(f)) return false;
      ++i;
    } else if (f == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (f == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Index of the field that `key` names, or -1. An exact match is preferred
// over a folded one.
template <size_t N>
int MatchField(std::string_view key, const std::array<const char*, N>& fields) {
  for (size_t i = 0; i < N; ++i) {
    if (key == fields[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (FoldEquals(key, fields[i])) return static_cast<int>(i);
  }
  return -1;
}

constexpr std::array<const char*, 10> kManifestKeys = {
    "format", "version", "created", "notes",  "game",
    "dirs",   "launcher", "files",  "serial", "expires"};
constexpr std::array<const char*, 6> kFileKeys = {"p", "s", "h", "z", "c", "m"};
constexpr std::array<const char*, 5> kLauncherKeys = {"version", "size", "sha256", "gzip",
                                                      "packed"};

constexpr size_t kMaxDepth = common::kReleaseListDepth;

class Decoder {
 public:
  explicit Decoder(std::string_view in)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  common::Result<Manifest> Run() {
    Manifest m;
    SkipWs();
    if (!TopLevel(m)) return common::Fail(error_);
    SkipWs();
    if (p_ != end_) {
      Syntax("after top-level value");
      return common::Fail(error_);
    }
    if (!type_error_.empty()) return common::Fail(type_error_);
    return m;
  }

 private:
  // ---- errors ---------------------------------------------------------------

  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }

  // A syntax error at p_: "invalid character 'x' <context>", or the end of
  // input when p_ is there.
  bool Syntax(const char* context) {
    if (p_ >= end_) {
      error_ = "unexpected end of JSON input";
      return false;
    }
    error_ = "invalid character " + CharText(*p_) + " " + context + " at byte offset " +
             std::to_string(Offset());
    return false;
  }

  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  static std::string CharText(char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\'') return "'\\''";
    if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
    static const char kHex[] = "0123456789abcdef";
    return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
  }

  // The JSON type of the value starting at p_, for type errors; nullptr
  // when no value starts there.
  const char* KindAt() const {
    if (p_ >= end_) return nullptr;
    switch (*p_) {
      case '"': return "string";
      case '{': return "object";
      case '[': return "array";
      case 't':
      case 'f': return "bool";
      case 'n': return "null";
      default: return (*p_ == '-' || IsDigit(*p_)) ? "number" : nullptr;
    }
  }

  // Notes a type error for the value at p_ and skips the value; a syntax
  // error when no value starts there. As in Go, a type error does not stop
  // the reading: the rest of the document must still be well-formed, and a
  // syntax error anywhere is reported in preference to it.
  bool TypeError(const Where& w, const char* want) {
    const char* kind = KindAt();
    if (kind == nullptr) return Syntax("looking for beginning of value");
    NoteTypeError(std::string("cannot unmarshal ") + kind + " into " + w.Text() + " of type " +
                  want);
    return SkipValue();
  }

  // Keeps the first type error.
  void NoteTypeError(std::string text) {
    if (type_error_.empty()) type_error_ = std::move(text);
  }

  // ---- lexing ---------------------------------------------------------------

  void SkipWs() {
    while (p_ < end_ && IsWs(*p_)) ++p_;
  }

  bool Literal(const char* word, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      if (p_ >= end_ || *p_ != word[i]) return Syntax("in literal (expecting a JSON value)");
      ++p_;
    }
    return true;
  }

  // Reads `null`; p_ is at 'n'.
  bool Null() { return Literal("null", 4); }

  // Scans a string whose opening quote is at p_. On success `raw` is the
  // text between the quotes as written and `escaped` tells whether it holds
  // backslash escapes; p_ is past the closing quote. Control characters and
  // invalid UTF-8 are refused here; escapes are checked by Unescape.
  bool ScanString(std::string_view& raw, bool& escaped) {
    ++p_;  // opening quote
    const char* start = p_;
    escaped = false;
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    const auto* q = reinterpret_cast<const unsigned char*>(p_);
    for (;;) {
      // Runs of plain ASCII are the common case; look at sixteen or eight
      // bytes at a time for anything that is not.
      q = common::SkipPlainJSONBlocks(q, end);
      while (end - q >= 8) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        // High bit set, byte < 0x20, '"' or '\\' in any lane.
        const uint64_t high = w & 0x8080808080808080ull;
        const uint64_t lt20 = (w - 0x2020202020202020ull) & ~w & 0x8080808080808080ull;
        const uint64_t xq = w ^ 0x2222222222222222ull;
        const uint64_t quote = (xq - 0x0101010101010101ull) & ~xq & 0x8080808080808080ull;
        const uint64_t xb = w ^ 0x5C5C5C5C5C5C5C5Cull;
        const uint64_t bs = (xb - 0x0101010101010101ull) & ~xb & 0x8080808080808080ull;
        if ((high | lt20 | quote | bs) != 0) break;
        q += 8;
      }
      if (q >= end) {
        p_ = end_;
        return Syntax("in string literal");
      }
      switch (kStringClass[*q]) {
        case kPlain:
          ++q;
          break;
        case kQuote:
          raw = std::string_view(start, static_cast<size_t>(reinterpret_cast<const char*>(q) - start));
          p_ = reinterpret_cast<const char*>(q) + 1;
          return true;
        case kBackslash:
          escaped = true;
          q += 2;  // the escaped character is checked by Unescape
          if (q > end) {
            p_ = end_;
            return Syntax("in string escape code");
          }
          break;
        case kControl:
          p_ = reinterpret_cast<const char*>(q);
          return Syntax("in string literal");
        default: {
          const std::string_view rest(reinterpret_cast<const char*>(q), static_cast<size_t>(end - q));
          const size_t n = common::DecodeRune(rest, 0).second;
          if (n == 0) {
            p_ = reinterpret_cast<const char*>(q);
            return Fail("invalid UTF-8 in string literal at byte offset " + std::to_string(Offset()));
          }
          q += n;
        }
      }
    }
  }

  // Decodes the escapes of `raw` (known to end before a closing quote and
  // to hold only valid UTF-8 outside escapes) into `out`.
  bool Unescape(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    const char* q = raw.data();
    const char* e = q + raw.size();
    auto fail_at = [&](const char* at, const char* context) {
      p_ = at;
      return Syntax(context);
    };
    auto hex4 = [&](const char* at, uint32_t& v) {
      v = 0;
      for (int i = 0; i < 4; ++i) {
        int h = at + i < e ? HexValue(at[i]) : -1;
        if (h < 0) return fail_at(at + i, "in \\u hexadecimal character escape");
        v = (v << 4) | static_cast<uint32_t>(h);
      }
      return true;
    };
    while (q < e) {
      const char* bs = static_cast<const char*>(std::memchr(q, '\\', static_cast<size_t>(e - q)));
      if (bs == nullptr) {
        out.append(q, e);
        break;
      }
      out.append(q, bs);
      const char c = bs[1];  // exists: ScanString saw two bytes
      q = bs + 2;
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t r;
          if (!hex4(q, r)) return false;
          q += 4;
          if (r >= 0xD800 && r <= 0xDBFF) {
            uint32_t lo = 0;
            if (e - q >= 6 && q[0] == '\\' && q[1] == 'u') {
              if (!hex4(q + 2, lo)) return false;
            }
            if (lo < 0xDC00 || lo > 0xDFFF) {
              p_ = bs;
              return Fail("unpaired UTF-16 surrogate in \\u escape at byte offset " +
                          std::to_string(Offset()));
            }
            q += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            p_ = bs;
            return Fail("unpaired UTF-16 surrogate in \\u escape at byte offset " +
                        std::to_string(Offset()));
          }
          common::AppendRune(out, r);
          break;
        }
        default:
          return fail_at(bs + 1, "in string escape code");
      }
    }
    return true;
  }

  // Reads a string at p_ into `out`.
  bool StringInto(std::string& out) {
    std::string_view raw;
    bool escaped;
    const char* at = p_;
    if (!ScanString(raw, escaped)) return false;
    if (!escaped) {
      out.assign(raw.data(), raw.size());
      return true;
    }
    const char* after = p_;
    p_ = at;
    if (!Unescape(raw, out)) return false;
    p_ = after;
    return true;
  }

  // Reads an object key at p_ and the ':' after it; `key` may point into the
  // document or into scratch_.
  bool Key(std::string_view& key) {
    if (p_ >= end_ || *p_ != '"') return Syntax("looking for beginning of object key string");
    // The release list's file records have one-letter keys: take a plain
    // ASCII letter between quotes directly.
    if (end_ - p_ >= 4 && p_[2] == '"' && kStringClass[static_cast<unsigned char>(p_[1])] == kPlain &&
        p_[1] != '"') {
      key = std::string_view(p_ + 1, 1);
      p_ += 3;
      if (*p_ == ':') {
        ++p_;
        SkipWs();
        return true;
      }
      SkipWs();
      if (p_ >= end_ || *p_ != ':') return Syntax("after object key");
      ++p_;
      SkipWs();
      return true;
    }
    std::string_view raw;
    bool escaped;
    const char* at = p_;
    if (!ScanString(raw, escaped)) return false;
    if (escaped) {
      const char* after = p_;
      p_ = at;
      if (!Unescape(raw, scratch_)) return false;
      p_ = after;
      key = scratch_;
    } else {
      key = raw;
    }
    SkipWs();
    if (p_ >= end_ || *p_ != ':') return Syntax("after object key");
    ++p_;
    SkipWs();
    return true;
  }

  // Scans a number by the JSON grammar. `integral` tells whether it has
  // neither fraction nor exponent.
  bool ScanNumber(std::string_view& text, bool& integral) {
    const char* start = p_;
    integral = true;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return Syntax("in numeric literal");
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return Syntax("in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return Syntax("after decimal point in numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return Syntax("in exponent of numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    text = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // ---- typed values -----------------------------------------------------------
  // p_ is at the first byte of the value (white space already skipped).

  bool StringField(std::string& out, const Where& w) {
    if (p_ < end_ && *p_ == '"') return StringInto(out);
    if (p_ < end_ && *p_ == 'n') return Null();
    return TypeError(w, "string");
  }

  bool BoolField(bool& out, const Where& w) {
    if (p_ < end_) {
      if (*p_ == 't') {
        out = true;
        return Literal("true", 4);
      }
      if (*p_ == 'f') {
        out = false;
        return Literal("false", 5);
      }
      if (*p_ == 'n') return Null();
    }
    return TypeError(w, "bool");
  }

  bool IntField(int64_t& out, const Where& w) {
    if (p_ < end_ && (*p_ == '-' || IsDigit(*p_))) {
      std::string_view text;
      bool integral;
      if (!ScanNumber(text, integral)) return false;
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (!integral || ec != std::errc() || ptr != text.data() + text.size()) {
        NoteTypeError("cannot unmarshal number " + std::string(text) + " into " + w.Text() +
                      " of type int64");
        return true;
      }
      out = v;
      return true;
    }
    if (p_ < end_ && *p_ == 'n') return Null();
    return TypeError(w, "int64");
  }

  // Skips any value, checking its syntax, without recursion.
  bool SkipValue() {
    std::vector<char> stack;  // '{' or '['
    for (;;) {
      // At the start of a value.
      if (p_ >= end_) return Syntax("looking for beginning of value");
      switch (*p_) {
        case '{':
        case '[': {
          if (stack.size() >= kMaxDepth) {
            return Fail("exceeded max depth at byte offset " + std::to_string(Offset()));
          }
          const char open = *p_;
          ++p_;
          SkipWs();
          if (open == '{') {
            if (p_ < end_ && *p_ == '}') {
              ++p_;
              break;  // an empty object is a complete value
            }
            std::string_view key;
            if (!Key(key)) return false;
          } else if (p_ < end_ && *p_ == ']') {
            ++p_;
            break;
          }
          stack.push_back(open);
          continue;  // the first member's or element's value follows
        }
        case '"': {
          std::string_view raw;
          bool escaped;
          const char* at = p_;
          if (!ScanString(raw, escaped)) return false;
          if (escaped) {
            const char* after = p_;
            p_ = at;
            if (!Unescape(raw, scratch_)) return false;
            p_ = after;
          }
          break;
        }
        case 't':
          if (!Literal("true", 4)) return false;
          break;
        case 'f':
          if (!Literal("false", 5)) return false;
          break;
        case 'n':
          if (!Literal("null", 4)) return false;
          break;
        default: {
          if (*p_ != '-' && !IsDigit(*p_)) return Syntax("looking for beginning of value");
          std::string_view text;
          bool integral;
          if (!ScanNumber(text, integral)) return false;
        }
      }
      // A value is complete; close containers or move to the next member.
      for (;;) {
        if (stack.empty()) return true;
        SkipWs();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          SkipWs();
          if (stack.back() == '{') {
            std::string_view key;
            if (!Key(key)) return false;
          }
          break;  // next value
        }
        const char close = stack.back() == '{' ? '}' : ']';
        if (p_ < end_ && *p_ == close) {
          ++p_;
          stack.pop_back();
          continue;
        }
        return Syntax(stack.back() == '{' ? "after object key:value pair" : "after array element");
      }
    }
  }

  // Runs `member(key)` for each member of the object at p_ ('{'); `member`
  // reads the value, which starts at p_.
  template <class F>
  bool Object(F&& member) {
    ++p_;
    SkipWs();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!Key(key)) return false;
      if (!member(key)) return false;
      SkipWs();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        SkipWs();
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return Syntax("after object key:value pair");
    }
  }

  // Runs `element(i)` for each element of the array at p_ ('[').
  template <class F>
  bool Array(F&& element) {
    ++p_;
    SkipWs();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (int64_t i = 0;; ++i) {
      if (!element(i)) return false;
      SkipWs();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        SkipWs();
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      return Syntax("after array element");
    }
  }

  // ---- the records --------------------------------------------------------------

  bool TopLevel(Manifest& m) {
    if (p_ < end_ && *p_ == 'n') return Null();  // Go leaves the record as it is
    if (p_ >= end_ || *p_ != '{') {
      const char* kind = KindAt();
      if (kind == nullptr) return Syntax("looking for beginning of value");
      NoteTypeError(std::string("cannot unmarshal ") + kind +
                    " into the release list of type object");
      return SkipValue();
    }
    return Object([&](std::string_view key) { return ManifestMember(m, key); });
  }

  bool ManifestMember(Manifest& m, std::string_view key) {
    const int f = MatchField(key, kManifestKeys);
    const Where w{nullptr, -1, f >= 0 ? kManifestKeys[f] : nullptr};
    switch (f) {
      case 0: return IntField(m.Format, w);
      case 1: return StringField(m.Version, w);
      case 2: return StringField(m.Created, w);
      case 3: return StringField(m.Notes, w);
      case 4: return StringField(m.Game, w);
      case 5: return Dirs(m.Dirs);
      case 6: return LauncherValue(m.launcher);
      case 7: return Files(m.Files);
      case 8: return IntField(m.Serial, w);
      case 9: return StringField(m.Expires, w);
      default: return SkipValue();
    }
  }

  bool Dirs(std::vector<std::string>& dirs) {
    if (p_ < end_ && *p_ == 'n') {
      dirs.clear();
      return Null();
    }
    if (p_ >= end_ || *p_ != '[') return TypeError(Where{"dirs"}, "array");
    int64_t n = 0;
    bool ok = Array([&](int64_t i) {
      if (static_cast<size_t>(i) >= dirs.size()) dirs.emplace_back();
      n = i + 1;
      return StringField(dirs[static_cast<size_t>(i)], Where{"dirs", i});
    });
    if (ok) dirs.resize(static_cast<size_t>(n));
    return ok;
  }

  bool LauncherValue(std::optional<Launcher>& l) {
    if (p_ < end_ && *p_ == 'n') {
      l.reset();
      return Null();
    }
    if (p_ >= end_ || *p_ != '{') return TypeError(Where{"launcher"}, "object");
    if (!l) l.emplace();
    return Object([&](std::string_view key) {
      const int f = MatchField(key, kLauncherKeys);
      const Where w{"launcher", -1, f >= 0 ? kLauncherKeys[f] : nullptr};
      switch (f) {
        case 0: return StringField(l->Version, w);
        case 1: return IntField(l->Size, w);
        case 2: return StringField(l->SHA256, w);
        case 3: return BoolField(l->Gzip, w);
        case 4: return IntField(l->Packed, w);
        default: return SkipValue();
      }
    });
  }

  bool Files(std::vector<File>& files) {
    if (p_ < end_ && *p_ == 'n') {
      files.clear();
      return Null();
    }
    if (p_ >= end_ || *p_ != '[') return TypeError(Where{"files"}, "array");
    if (files.capacity() == 0) {
      // Every honest entry takes well over 96 bytes (a 64-digit hash alone
      // is 70 with its key); reserving by that bound avoids the copies of
      // repeated growth, and capacity that is never written is never
      // backed by memory.
      files.reserve(static_cast<size_t>(end_ - p_) / 96 + 1);
    }
    int64_t n = 0;
    bool ok = Array([&](int64_t i) {
      if (static_cast<size_t>(i) >= files.size()) files.emplace_back();
      n = i + 1;
      return FileValue(files[static_cast<size_t>(i)], i);
    });
    if (ok) files.resize(static_cast<size_t>(n));
    return ok;
  }

  // Tries `literal` at p_ and moves past it.
  template <size_t N>
  bool Expect(const char (&literal)[N]) {
    return common::SkipLiteral(p_, end_, literal);
  }

  // A plain non-negative integer literal of at most 18 digits, followed by
  // ',' or '}'; anything else is left to the general reading.
  bool PlainInt(int64_t& out) {
    const char* q = p_;
    if (q >= end_ || !IsDigit(*q)) return false;
    int64_t v = 0;
    const char* start = q;
    // At most 18 digits are added up, so the sum never overflows; a 19th
    // leaves the number to the general reading.
    while (q < end_ && IsDigit(*q) && q - start < 18) v = v * 10 + (*q++ - '0');
    if (q < end_ && IsDigit(*q)) return false;
    const size_t digits = static_cast<size_t>(q - start);
    if (digits > 1 && *start == '0') return false;
    if (q >= end_ || (*q != ',' && *q != '}')) return false;
    out = v;
    p_ = q;
    return true;
  }

  // The record exactly as Encode writes it: {"p":...,"s":N,"h":"<64 hex>"}
  // with "z", "c" and "m" after it when set, and no white space. Reads it
  // and returns true, or returns false at the first difference, having
  // stored only fields whose keys the record holds: the general reading
  // then starts again at the record's first byte and stores the same
  // fields, so the result is the same either way.
  bool EncodedFile(File& file) {
    if (!Expect("{\"p\":") || p_ >= end_ || *p_ != '"' || !StringInto(file.Path)) return false;
    if (!Expect(",\"s\":") || !PlainInt(file.Size)) return false;
    if (!Expect(",\"h\":\"") || end_ - p_ < 65 || p_[64] != '"' ||
        !validSHA(std::string_view(p_, 64))) {
      return false;
    }
    file.SHA256.assign(p_, 64);
    p_ += 65;
    if (Expect(",\"z\":")) {
      if (Expect("true")) {
        file.Gzip = true;
      } else if (Expect("false")) {
        file.Gzip = false;
      } else {
        return false;
      }
    }
    if (Expect(",\"c\":") && !PlainInt(file.Packed)) return false;
    if (Expect(",\"m\":") && (p_ >= end_ || *p_ != '"' || !StringInto(file.Mode))) return false;
    return Expect("}");
  }

  bool FileValue(File& file, int64_t i) {
    if (p_ < end_ && *p_ == 'n') return Null();
    if (p_ >= end_ || *p_ != '{') return TypeError(Where{"files", i}, "object");
    const char* record = p_;
    if (EncodedFile(file)) return true;
    // Any other form, and every error, goes through the general reading.
    p_ = record;
    error_.clear();
    return Object([&](std::string_view key) {
      int f;
      if (key.size() == 1) {
        // The common case: a one-letter key, possibly in upper case.
        switch (key[0] | 0x20) {
          case 'p': f = 0; break;
          case 's': f = 1; break;
          case 'h': f = 2; break;
          case 'z': f = 3; break;
          case 'c': f = 4; break;
          case 'm': f = 5; break;
          default: f = -1;
        }
      } else {
        f = MatchField(key, kFileKeys);
      }
      const Where w{"files", i, f >= 0 ? kFileKeys[f] : nullptr};
      switch (f) {
        case 0: return StringField(file.Path, w);
        case 1: return IntField(file.Size, w);
        case 2: return StringField(file.SHA256, w);
        case 3: return BoolField(file.Gzip, w);
        case 4: return IntField(file.Packed, w);
        case 5: return StringField(file.Mode, w);
        default: return SkipValue();
      }
    });
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;       // the syntax error that ended the reading
  std::string type_error_;  // the first type error, reported if the syntax is sound
  std::string scratch_;  // unescaped keys and skipped strings
};

}  // namespace

common::Result<Manifest> Decode(std::string_view json) { return Decoder(json).Run(); }

}  // namespace manifest::internal
