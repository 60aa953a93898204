// The local state file "state.json": what each file of the game folder looked
// like when the launcher last verified or wrote it. LoadState never fails (a
// missing or damaged file only costs hashing at the next check); EncodeState
// writes the one fixed layout; Save and MarkPatched are the run's only ways
// of changing the file.
//
// The file may hold half a million records, and loading it is part of every
// update run, so it is read the way the release list is: one pass over the
// bytes, no document tree, each record landing straight in its compact
// stored form (Records). Writing appends whole runs of bytes.
//
// Decoding: the syntax is strict JSON (RFC 8259; a UTF-8 byte order mark at
// the start is allowed), and a text that is not JSON, or holds invalid UTF-8
// or an unpaired surrogate escape, gives an empty state. Keys are matched
// exactly first and otherwise without regard to ASCII letter case (of
// several keys that match only that way, the last one counts); a key given
// twice counts the second time; a JSON null leaves a field at its zero value,
// and a record that is null is a zero record. A document that is well formed
// but holds values of the wrong type is used as far as it decodes, record by
// record: a record with any wrong-typed field ("s" as text, "t" with a
// fraction, "m" as a number, ...) is dropped whole, so that a half-read
// record can neither vouch for a file nor make it removable; a wrong-typed
// "version" reads as empty and a "files" that is not an object as an empty
// map.
//
// Threads: these functions run on the update run's task while no worker is
// active and take no lock; the workers of Check and Apply guard the records
// with their own lock.
#include "update/state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <system_error>


#include "common/files.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "update/paths.h"

namespace update {

using common::Fail;
using common::Ok;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a lowercase hexadecimal digit, or -1 (upper-case digits
// included: a hash in capitals is kept as text, as written).
constexpr auto kLowerHex = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}();

// Decodes 64 lowercase hexadecimal digits into 32 bytes; false when `text`
// is anything else.
bool HashBytes(std::string_view text, uint8_t out[32]) {
  if (text.size() != 64) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < 32; ++i) {
    const int hi = kLowerHex[s[2 * i]];
    const int lo = kLowerHex[s[2 * i + 1]];
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

void HashText(const uint8_t in[32], char out[64]) {
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHexDigits[in[i] >> 4];
    out[2 * i + 1] = kHexDigits[in[i] & 15];
  }
}

}  // namespace

// ---- Records --------------------------------------------------------------------

size_t Records::HashOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::string_view Records::PathAt(Index i) const {
  const Entry& e = entries_[i];
  return std::string_view(paths_.data() + e.path_at, e.path_len);
}

Records::Index Records::Find(std::string_view path, Index near) const {
  if (near != kNone && near + 1 < entries_.size()) {
    const Index next = near + 1;
    if ((entries_[next].flags & kDead) == 0 && PathAt(next) == path) return next;
  }
  if (table_.empty()) {
    // Records in path order (as a loaded file gives them) are searched by
    // halves; the table is made only once they are out of order.
    Index lo = 0, hi = static_cast<Index>(entries_.size());
    while (lo < hi) {
      const Index mid = lo + (hi - lo) / 2;
      if (PathAt(mid) < path) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < entries_.size() && (entries_[lo].flags & kDead) == 0 && PathAt(lo) == path) return lo;
    return kNone;
  }
  const size_t mask = table_.size() - 1;
  for (size_t s = HashOf(path) & mask;; s = (s + 1) & mask) {
    const Index i = table_[s];
    if (i == kNone) return kNone;
    if (PathAt(i) == path) return i;
  }
}

void Records::Read(Index i, FileState& out) const {
  const Entry& e = entries_[i];
  out.Size = e.size;
  out.ModTime = e.mtime;
  out.Patched = (e.flags & kPatched) != 0;
  if (e.flags & kHashBytes) {
    out.SHA256.resize(64);
    HashText(e.hash, out.SHA256.data());
  } else if (e.odd != 0) {
    out.SHA256 = odd_[e.odd - 1].hash;
  } else {
    out.SHA256.clear();
  }
  if (e.flags & kModeKeep) {
    out.Mode = "keep";
  } else if (e.odd != 0) {
    out.Mode = odd_[e.odd - 1].mode;
  } else {
    out.Mode.clear();
  }
}

bool Records::SameRelease(Index i, std::string_view sha256, std::string_view mode) const {
  const Entry& e = entries_[i];
  if (e.flags & kModeKeep) {
    if (mode != "keep") return false;
  } else if (mode != (e.odd != 0 ? std::string_view(odd_[e.odd - 1].mode) : std::string_view())) {
    return false;
  }
  if (e.flags & kHashBytes) {
    uint8_t want[32];
    return HashBytes(sha256, want) && std::memcmp(want, e.hash, 32) == 0;
  }
  return sha256 == (e.odd != 0 ? std::string_view(odd_[e.odd - 1].hash) : std::string_view());
}

std::optional<FileState> Records::Get(std::string_view path) const {
  const Index i = Find(path);
  if (i == kNone) return std::nullopt;
  FileState r;
  Read(i, r);
  return r;
}

FileState Records::at(std::string_view path) const {
  auto r = Get(path);
  if (!r) throw std::out_of_range("no state record for the path");
  return std::move(*r);
}

Records::Entry Records::Pack(const FileState& r) {
  Entry e;
  e.size = r.Size;
  e.mtime = r.ModTime;
  if (r.Patched) e.flags |= kPatched;
  const bool hash_plain = r.SHA256.empty() || HashBytes(r.SHA256, e.hash);
  if (hash_plain && !r.SHA256.empty()) e.flags |= kHashBytes;
  const bool mode_plain = r.Mode.empty() || r.Mode == "keep";
  if (r.Mode == "keep") e.flags |= kModeKeep;
  if (!hash_plain || !mode_plain) {
    odd_.push_back(Odd{hash_plain ? std::string() : r.SHA256, mode_plain ? std::string() : r.Mode});
    e.odd = static_cast<uint32_t>(odd_.size());
  }
  return e;
}

void Records::Store(Index i, const Entry& e) {
  ++changes_;
  Entry& slot = entries_[i];
  const uint64_t at = slot.path_at;
  const uint32_t len = slot.path_len;
  slot = e;
  slot.path_at = at;
  slot.path_len = len;
}

void Records::Replace(Index i, const FileState& r) { Store(i, Pack(r)); }

void Records::Set(std::string_view path, const FileState& r) {
  const Entry e = Pack(r);
  const Index i = Find(path);
  if (i != kNone) {
    Store(i, e);
  } else {
    Append(path, e, /*known_new=*/true);
  }
}

Records::Index Records::Append(std::string_view path, const Entry& e, bool known_new) {
  if (!known_new) {
    if (const Index i = Find(path); i != kNone) {
      Store(i, e);
      return i;
    }
  }
  bool was_sorted = sorted_;
  if (!entries_.empty() && sorted_) {
    const Entry& last = entries_.back();
    if (std::string_view(paths_.data() + last.path_at, last.path_len) >= path) sorted_ = false;
  }
  ++changes_;
  const Index i = static_cast<Index>(entries_.size());
  entries_.push_back(e);
  entries_.back().path_at = paths_.size();
  entries_.back().path_len = static_cast<uint32_t>(path.size());
  paths_.append(path);
  ++live_;
  if (sorted_) return i;  // found by halves; no table
  if (was_sorted || (live_ + 1) * 2 > table_.size()) {
    Grow();  // indexes every live entry, the new one included
  } else {
    IndexInsert(i);
  }
  return i;
}

void Records::IndexInsert(Index i) {
  const size_t mask = table_.size() - 1;
  size_t s = HashOf(PathAt(i)) & mask;
  while (table_[s] != kNone) s = (s + 1) & mask;
  table_[s] = i;
}

void Records::IndexRemove(Index i) {
  const size_t mask = table_.size() - 1;
  size_t s = HashOf(PathAt(i)) & mask;
  while (table_[s] != i) s = (s + 1) & mask;
  // Backward-shift deletion: move later members of the probe run into the
  // hole when their home slot allows it.
  size_t hole = s;
  for (size_t n = (hole + 1) & mask; table_[n] != kNone; n = (n + 1) & mask) {
    const size_t home = HashOf(PathAt(table_[n])) & mask;
    const bool movable = hole <= n ? (home <= hole || home > n) : (home <= hole && home > n);
    if (movable) {
      table_[hole] = table_[n];
      hole = n;
    }
  }
  table_[hole] = kNone;
}

void Records::Grow() {
  // At most half full after growing to four times the records.
  size_t cap = 16;
  while (cap < (live_ + 1) * 4) cap *= 2;
  table_.assign(cap, kNone);
  for (Index i = 0; i < entries_.size(); ++i) {
    if ((entries_[i].flags & kDead) == 0) IndexInsert(i);
  }
}

bool Records::erase(std::string_view path) {
  const Index i = Find(path);
  if (i == kNone) return false;
  if (!table_.empty()) IndexRemove(i);
  ++changes_;
  entries_[i].flags |= kDead;
  --live_;
  ++dead_;
  if (dead_ > 4096 && dead_ > live_) Compact();
  return true;
}

void Records::clear() {
  const uint64_t changes = changes_;
  *this = Records();
  changes_ = changes + 1;
}

void Records::Compact() {
  std::vector<Entry> entries;
  std::string paths;
  std::vector<Odd> odd;
  entries.reserve(live_);
  for (const Entry& e : entries_) {
    if (e.flags & kDead) continue;
    Entry k = e;
    k.path_at = paths.size();
    paths.append(paths_, e.path_at, e.path_len);
    if (e.odd != 0) {
      odd.push_back(std::move(odd_[e.odd - 1]));
      k.odd = static_cast<uint32_t>(odd.size());
    }
    entries.push_back(k);
  }
  entries_ = std::move(entries);
  paths_ = std::move(paths);
  odd_ = std::move(odd);
  dead_ = 0;
  table_.clear();
  if (!sorted_) Grow();
}

std::vector<Records::Index> Records::SortedOrder() const {
  std::vector<Index> order;
  order.reserve(live_);
  for (Index i = 0; i < entries_.size(); ++i) {
    if ((entries_[i].flags & kDead) == 0) order.push_back(i);
  }
  // std::string_view compares bytes as unsigned char, the file's order.
  std::sort(order.begin(), order.end(), [&](Index a, Index b) { return PathAt(a) < PathAt(b); });
  return order;
}

bool Records::operator==(const Records& other) const {
  if (live_ != other.live_) return false;
  FileState a, b;
  for (Index i = 0; i < entries_.size(); ++i) {
    if (entries_[i].flags & kDead) continue;
    const Index j = other.Find(PathAt(i));
    if (j == kNone) return false;
    Read(i, a);
    other.Read(j, b);
    if (!(a == b)) return false;
  }
  return true;
}

// ---- reading --------------------------------------------------------------------

// The state file's reader and writer, with access to the stored form.
struct RecordsCodec {
  class Reader;
  static State Decode(std::string_view text);
  // Writes the encoding to `sink` in pieces of about `piece` bytes (the
  // whole text in one piece when it is SIZE_MAX); stops at a sink's error.
  static Status Encode(const State& s, size_t piece,
                       const std::function<Status(std::string_view)>& sink);
};

namespace {

inline bool IsWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How a key names one of the fields that are read: exactly, only without
// regard to ASCII case, or not at all.
enum class Match { kNo, kFold, kExact };

Match KeyMatch(std::string_view key, std::string_view field) {
  if (key == field) return Match::kExact;
  if (key.size() != field.size()) return Match::kNo;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != field[i]) return Match::kNo;
  }
  return Match::kFold;
}

}  // namespace

// One pass over the text. Every method starts at the first byte of what it
// reads (white space skipped by the caller) and returns false on a syntax
// error, which ends the reading.
class RecordsCodec::Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  bool Run(State& st, Records& records) {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    SkipWs();
    if (p_ >= end_) return false;
    bool ok;
    if (*p_ == '{') {
      ok = Top(st, records);
    } else {
      ok = SkipValue();
      st = State();  // anything but an object holds no state
      records.clear();
    }
    if (!ok) return false;
    SkipWs();
    return p_ == end_;
  }

 private:
  void SkipWs() {
    while (p_ < end_ && IsWs(*p_)) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Scans a string whose opening quote is at p_: `raw` is the text between
  // the quotes as written, `escaped` whether it holds escapes (which are
  // checked, and decoded into `out` when it is given). Control characters
  // and invalid UTF-8 are refused.
  bool String(std::string_view& raw, bool& escaped, std::string* out) {
    ++p_;
    const auto* q = reinterpret_cast<const unsigned char*>(p_);
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    const auto* start = q;
    escaped = false;
    for (;;) {
      q = common::SkipPlainJSONBlocks(q, end);
      while (q < end && *q >= 0x20 && *q < 0x80 && *q != '"' && *q != '\\') ++q;
      if (q >= end) return false;
      const unsigned char c = *q;
      if (c == '"') {
        raw = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(q - start));
        p_ = reinterpret_cast<const char*>(q) + 1;
        if (escaped) return Unescape(raw, out);
        if (out != nullptr) out->assign(raw.data(), raw.size());
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (end - q < 2) return false;
        q += 2;
        continue;
      }
      if (c < 0x20) return false;
      const size_t n = common::DecodeRune(
          std::string_view(reinterpret_cast<const char*>(q), static_cast<size_t>(end - q)), 0).second;
      if (n == 0) return false;
      q += n;
    }
  }

  // Checks the escapes of `raw` and, with `out`, decodes it there.
  static bool Unescape(std::string_view raw, std::string* out) {
    if (out != nullptr) {
      out->clear();
      out->reserve(raw.size());
    }
    const char* q = raw.data();
    const char* e = q + raw.size();
    auto hex4 = [&](const char* at, uint32_t& v) {
      if (e - at < 4) return false;
      v = 0;
      for (int i = 0; i < 4; ++i) {
        const int h = HexValue(at[i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(h);
      }
      return true;
    };
    while (q < e) {
      const char* bs = static_cast<const char*>(std::memchr(q, '\\', static_cast<size_t>(e - q)));
      if (bs == nullptr) {
        if (out != nullptr) out->append(q, e);
        break;
      }
      if (out != nullptr) out->append(q, bs);
      const char c = bs[1];
      q = bs + 2;
      char plain = 0;
      switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t r;
          if (!hex4(q, r)) return false;
          q += 4;
          if (r >= 0xD800 && r <= 0xDBFF) {
            uint32_t lo = 0;
            if (e - q < 6 || q[0] != '\\' || q[1] != 'u' || !hex4(q + 2, lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            q += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            return false;
          }
          if (out != nullptr) common::AppendRune(*out, r);
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) *out += plain;
    }
    return true;
  }

  // A number by the JSON grammar; `integral` when it has neither fraction
  // nor exponent.
  bool Number(std::string_view& text, bool& integral) {
    const char* start = p_;
    integral = true;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    text = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // Skips any value after checking its syntax, without recursion.
  bool SkipValue() {
    std::vector<char> open;  // '{' or '[' of each enclosing container
    for (;;) {
      if (p_ >= end_) return false;
      switch (*p_) {
        case '{':
        case '[': {
          const char c = *p_++;
          SkipWs();
          if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
            ++p_;
            break;  // empty: a complete value
          }
          if (c == '{' && !Key()) return false;
          open.push_back(c);
          continue;  // the first value follows
        }
        case '"': {
          std::string_view raw;
          bool escaped;
          if (!String(raw, escaped, nullptr)) return false;
          break;
        }
        case 't':
          if (!Literal("true")) return false;
          break;
        case 'f':
          if (!Literal("false")) return false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          break;
        default: {
          std::string_view text;
          bool integral;
          if (!Number(text, integral)) return false;
        }
      }
      // A value is complete: close containers, or go on to the next value.
      for (;;) {
        if (open.empty()) return true;
        SkipWs();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          SkipWs();
          if (open.back() == '{' && !Key()) return false;
          break;
        }
        if (p_ < end_ && *p_ == (open.back() == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  // A key that is not kept, with its ':'; the value's white space skipped.
  bool Key() {
    std::string_view raw;
    return KeyText(raw);
  }

  // Reads a key at p_ and the ':' after it; `key` points into the text or
  // into key_.
  bool KeyText(std::string_view& key) {
    if (p_ >= end_ || *p_ != '"') return false;
    // One-letter keys, the record fields, directly.
    if (end_ - p_ >= 4 && p_[2] == '"' && p_[1] != '\\' && p_[1] != '"' &&
        static_cast<unsigned char>(p_[1]) >= 0x20 && static_cast<unsigned char>(p_[1]) < 0x80) {
      key = std::string_view(p_ + 1, 1);
      p_ += 3;
    } else {
      std::string_view raw;
      bool escaped;
      if (!String(raw, escaped, &key_)) return false;
      key = escaped ? std::string_view(key_) : raw;
    }
    SkipWs();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    SkipWs();
    return true;
  }

  // Runs member(key) for each member of the object at p_.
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
      if (!KeyText(key)) return false;
      if (!member(key)) return false;
      SkipWs();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        SkipWs();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool Top(State& st, Records& records) {
    bool version_exact = false, files_exact = false;
    return Object([&](std::string_view key) {
      if (const Match m = KeyMatch(key, "version"); m == Match::kExact || (m == Match::kFold && !version_exact)) {
        version_exact = version_exact || m == Match::kExact;
        return Version(st.Version);
      }
      if (const Match m = KeyMatch(key, "files"); m == Match::kExact || (m == Match::kFold && !files_exact)) {
        files_exact = files_exact || m == Match::kExact;
        records.clear();
        if (p_ < end_ && *p_ == '{') return Files(records);
        return SkipValue();  // null or another type: no records
      }
      return SkipValue();
    });
  }

  bool Version(std::string& out) {
    out.clear();
    if (p_ < end_ && *p_ == '"') {
      std::string_view raw;
      bool escaped;
      return String(raw, escaped, &out);
    }
    return SkipValue();  // null, or another type: empty
  }

  // One record as it is read: the stored form, and the texts that do not
  // fit it.
  struct Pending {
    Records::Entry e;
    std::string hash, mode;  // when they do not fit the stored form
    bool hash_odd = false, mode_odd = false;
    bool bad = false;
  };

  bool Files(Records& records) {
    // Records of a file written by EncodeState come in ascending path order,
    // so none repeats an earlier one while that order holds.
    std::string last;
    bool ascending = true;
    // A record with a 64-digit hash takes at least 89 bytes besides its
    // path, so reserving by that bound never grows the entries (growing
    // would hold the old and the new entries at once); what is reserved and
    // never written is never backed by memory.
    const size_t bytes = static_cast<size_t>(end_ - p_);
    records.entries_.reserve(bytes / 89 + 1);
    records.paths_.reserve(bytes / 4 + 1);
    Pending rec;
    return Object([&](std::string_view path_raw) {
      std::string_view path = path_raw;
      if (path.data() == key_.data()) {
        path_buf_ = key_;  // the key is reused by the record's own keys
        path = path_buf_;
      }
      rec = Pending();
      if (!EncodedRecord(rec)) {
        rec = Pending();
        if (!Record(rec)) return false;
      }
      const bool in_order = ascending && (records.entries_.empty() || path > last);
      if (!in_order) ascending = false;
      if (rec.bad) {
        if (!ascending) records.erase(path);  // a later, damaged record removes the earlier
        return true;
      }
      if (rec.hash_odd || rec.mode_odd) {
        records.odd_.push_back(Records::Odd{rec.hash_odd ? std::move(rec.hash) : std::string(),
                                            rec.mode_odd ? std::move(rec.mode) : std::string()});
        rec.e.odd = static_cast<uint32_t>(records.odd_.size());
      }
      records.Append(path, rec.e, /*known_new=*/ascending);
      if (ascending) last.assign(path.data(), path.size());
      return true;
    });
  }

  // Tries `literal` at p_ and moves past it.
  template <size_t N>
  bool Expect(const char (&literal)[N]) {
    return common::SkipLiteral(p_, end_, literal);
  }

  // A whole number as EncodeState writes it (an optional '-', no leading
  // zero, at most 19 digits, within the range of int64_t), followed by ','
  // or '}'; anything else is left to the general reading.
  bool PlainInt(int64_t& out) {
    const char* q = p_;
    const bool negative = q < end_ && *q == '-';
    if (negative) ++q;
    const char* start = q;
    uint64_t v = 0;  // 19 digits always fit
    while (q < end_ && IsDigit(*q) && q - start < 19) v = v * 10 + static_cast<uint64_t>(*q++ - '0');
    const size_t digits = static_cast<size_t>(q - start);
    if (digits == 0 || (digits > 1 && *start == '0') || q >= end_ || (*q != ',' && *q != '}')) {
      return false;
    }
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (v > kMax + (negative ? 1 : 0)) return false;
    out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    p_ = q;
    return true;
  }

  // The record exactly as EncodeState writes it, {"s":N,"t":N,"h":"<64
  // lowercase hex>"} with ,"m":"keep" and ,"p":true before the end when
  // set, and no white space: read in one go. On any other form it returns
  // false with p_ back at the record's start, and the general reading
  // (Record) reads the record again from a fresh Pending.
  bool EncodedRecord(Pending& r) {
    const char* record = p_;
    auto other = [&] {
      p_ = record;
      return false;
    };
    if (!Expect("{\"s\":") || !PlainInt(r.e.size) || !Expect(",\"t\":") || !PlainInt(r.e.mtime) ||
        !Expect(",\"h\":\"") || end_ - p_ < 65 || p_[64] != '"' ||
        !HashBytes(std::string_view(p_, 64), r.e.hash)) {
      return other();
    }
    r.e.flags |= Records::kHashBytes;
    p_ += 65;
    if (Expect(",\"m\":\"keep\"")) r.e.flags |= Records::kModeKeep;
    if (Expect(",\"p\":true")) r.e.flags |= Records::kPatched;
    if (!Expect("}")) return other();
    return true;
  }

  bool Record(Pending& r) {
    if (p_ >= end_) return false;
    if (*p_ == 'n') return Literal("null");
    if (*p_ != '{') {
      r.bad = true;
      return SkipValue();
    }
    // Per field: whether a key named it exactly, and whether the value that
    // counts so far has the wrong type.
    constexpr const char* kFields[] = {"s", "t", "h", "m", "p"};
    bool exact[5] = {}, wrong[5] = {};
    bool ok = Object([&](std::string_view key) {
      int f = -1;
      Match m = Match::kNo;
      for (int i = 0; i < 5 && f < 0; ++i) {
        m = KeyMatch(key, kFields[i]);
        if (m != Match::kNo) f = i;
      }
      if (f < 0 || (m == Match::kFold && exact[f])) return SkipValue();
      if (m == Match::kExact) exact[f] = true;
      bool type_ok = true;
      bool read;
      switch (f) {
        case 0: read = Int(r.e.size, type_ok); break;
        case 1: read = Int(r.e.mtime, type_ok); break;
        case 2: read = Hash(r, type_ok); break;
        case 3: read = Mode(r, type_ok); break;
        default: read = Bool(r, type_ok); break;
      }
      wrong[f] = !type_ok;
      return read;
    });
    if (!ok) return false;
    for (bool w : wrong) r.bad = r.bad || w;
    return true;
  }

  bool Int(int64_t& out, bool& type_ok) {
    out = 0;
    if (p_ < end_ && (*p_ == '-' || IsDigit(*p_))) {
      std::string_view text;
      bool integral;
      if (!Number(text, integral)) return false;
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (!integral || ec != std::errc() || ptr != text.data() + text.size()) {
        type_ok = false;
      } else {
        out = v;
      }
      return true;
    }
    if (p_ < end_ && *p_ == 'n') return Literal("null");
    type_ok = false;
    return SkipValue();
  }

  bool Hash(Pending& r, bool& type_ok) {
    r.e.flags &= static_cast<uint8_t>(~Records::kHashBytes);
    r.hash_odd = false;
    r.hash.clear();
    if (p_ < end_ && *p_ == '"') {
      // The usual value: 64 lowercase hexadecimal digits.
      if (end_ - p_ >= 66 && p_[65] == '"' &&
          HashBytes(std::string_view(p_ + 1, 64), r.e.hash)) {
        r.e.flags |= Records::kHashBytes;
        p_ += 66;
        return true;
      }
      std::string_view raw;
      bool escaped;
      if (!String(raw, escaped, &r.hash)) return false;
      if (HashBytes(r.hash, r.e.hash)) {
        r.e.flags |= Records::kHashBytes;
      } else if (!r.hash.empty()) {
        r.hash_odd = true;
      }
      return true;
    }
    if (p_ < end_ && *p_ == 'n') return Literal("null");
    type_ok = false;
    return SkipValue();
  }

  bool Mode(Pending& r, bool& type_ok) {
    r.e.flags &= static_cast<uint8_t>(~Records::kModeKeep);
    r.mode_odd = false;
    r.mode.clear();
    if (p_ < end_ && *p_ == '"') {
      std::string_view raw;
      bool escaped;
      if (!String(raw, escaped, &r.mode)) return false;
      if (r.mode == "keep") {
        r.e.flags |= Records::kModeKeep;
      } else if (!r.mode.empty()) {
        r.mode_odd = true;
      }
      return true;
    }
    if (p_ < end_ && *p_ == 'n') return Literal("null");
    type_ok = false;
    return SkipValue();
  }

  bool Bool(Pending& r, bool& type_ok) {
    r.e.flags &= static_cast<uint8_t>(~Records::kPatched);
    if (p_ < end_ && *p_ == 't') {
      r.e.flags |= Records::kPatched;
      return Literal("true");
    }
    if (p_ < end_ && *p_ == 'f') return Literal("false");
    if (p_ < end_ && *p_ == 'n') return Literal("null");
    type_ok = false;
    return SkipValue();
  }

  const char* p_;
  const char* end_;
  std::string key_;       // an unescaped key
  std::string path_buf_;  // a record's unescaped path
};

State RecordsCodec::Decode(std::string_view text) {
  State st;
  if (!Reader(text).Run(st, st.Files)) return State();
  return st;
}

// ---- writing --------------------------------------------------------------------

namespace {

// Bytes that a JSON string of the state file holds as they are.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

}  // namespace

Status RecordsCodec::Encode(const State& s, size_t piece,
                            const std::function<Status(std::string_view)>& sink) {
  const Records& rs = s.Files;
  std::string out;
  // A record takes its path and some 110 bytes; the estimate is refined as
  // the text grows.
  const size_t estimate = 64 + rs.paths_.size() + rs.live_ * 120 + s.Version.size() * 6;
  out.resize(piece == SIZE_MAX ? estimate : std::min(estimate, piece + 4096));
  size_t n = 0;
  Status status = Ok();
  auto room = [&](size_t more) {
    if (n + more > out.size()) out.resize(std::max(out.size() * 2, n + more));
  };
  auto put = [&](std::string_view bytes) {
    room(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data() + n, bytes.data(), bytes.size());
    n += bytes.size();
  };
  // A string: copied as it is when every byte is plain, else escaped.
  std::string escaped;
  auto put_string = [&](std::string_view text) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size() && kPlainByte[b[i]]) ++i;
    if (i == text.size()) {
      room(text.size() + 2);
      out[n++] = '"';
      if (!text.empty()) std::memcpy(out.data() + n, text.data(), text.size());
      n += text.size();
      out[n++] = '"';
      return;
    }
    escaped.clear();
    common::AppendJSONString(escaped, text);
    put(escaped);
  };

  put("{\"version\":");
  put_string(s.Version);
  put(",\"files\":{");
  bool first = true;
  rs.VisitSorted([&](Records::Index i) {
    if (!status) return;  // the sink failed: nothing more is written
    if (n >= piece) {
      status = sink(std::string_view(out.data(), n));
      n = 0;
      if (!status) return;
    }
    const Records::Entry& e = rs.entries_[i];
    room(e.path_len + 2 + 128);
    if (!first) out[n++] = ',';
    first = false;
    put_string(rs.PathAt(i));
    room(128);
    char* w = out.data() + n;
    std::memcpy(w, ":{\"s\":", 6);
    w += 6;
    w = std::to_chars(w, w + 20, e.size).ptr;
    std::memcpy(w, ",\"t\":", 5);
    w += 5;
    w = std::to_chars(w, w + 20, e.mtime).ptr;
    std::memcpy(w, ",\"h\":", 5);
    w += 5;
    n = static_cast<size_t>(w - out.data());
    const Records::Odd* odd = e.odd != 0 ? &rs.odd_[e.odd - 1] : nullptr;
    if (e.flags & Records::kHashBytes) {
      room(66);
      out[n] = '"';
      HashText(e.hash, out.data() + n + 1);
      out[n + 65] = '"';
      n += 66;
    } else {
      put_string(odd != nullptr ? std::string_view(odd->hash) : std::string_view());
    }
    if (e.flags & Records::kModeKeep) {
      put(",\"m\":\"keep\"");
    } else if (odd != nullptr && !odd->mode.empty()) {
      put(",\"m\":");
      put_string(odd->mode);
    }
    if (e.flags & Records::kPatched) put(",\"p\":true");
    put("}");
  });
  put("}}");
  if (!status) return status;
  return sink(std::string_view(out.data(), n));
}

// ---- the state ------------------------------------------------------------------

State DecodeState(std::string_view text) { return RecordsCodec::Decode(text); }

State LoadState(const std::filesystem::path& dir) {
  State st;
  {
    auto text = common::ReadFile(DataDir(dir) / "state.json");
    if (!text) return State();
    if (!RecordsCodec::Reader(*text).Run(st, st.Files)) return State();
  }  // the text is freed before the caller goes on
  st.FromFile = true;
  return st;
}

std::string EncodeState(const State& s) {
  std::string text;
  (void)RecordsCodec::Encode(s, SIZE_MAX, [&text](std::string_view all) {
    text.assign(all.data(), all.size());
    return Ok();
  });
  return text;
}

Status State::Save(const std::filesystem::path& dir) const {
  const std::filesystem::path folder = DataDir(dir);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(common::PathError("mkdir", folder, ec));
  // Written as WriteFileAtomic writes, through a ".tmp-*" file and a rename,
  // but a piece at a time: the whole text is never held in memory.
  auto tmp = common::TempFile::Create(folder, ".tmp-", "");
  if (!tmp) return Fail(tmp.error());
  if (auto st = RecordsCodec::Encode(*this, size_t{1} << 20,
                                     [&](std::string_view piece) { return tmp->Write(piece); });
      !st) {
    return st;
  }
  if (auto st = tmp->Close(common::Sync::kNone); !st) return st;
  return tmp->Commit(folder / "state.json");
}

Status State::MarkPatched(const std::filesystem::path& dir, const manifest::File& e) {
  auto info = common::Stat(JoinRelease(dir, e.Path));
  if (!info) return Fail(info.error());
  FileState r;
  r.Size = info->size;
  r.ModTime = info->mtime_ns;
  r.SHA256 = e.SHA256;
  r.Mode = e.Mode;
  r.Patched = true;
  Files.Set(e.Path, r);
  return Ok();
}

}  // namespace update
