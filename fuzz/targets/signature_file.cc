// The signature file ("manifest.sig") as Parse reads it. The fuzzer's bytes
// are the file, except that every "SIG" in them stands for the right
// signature in lowercase hexadecimal and every "GIS" for it in capitals, so
// that the fuzzer can surround a valid signature with anything. The verdict
// is checked against a reading written here on its own: the file is good
// exactly when, without Unicode white space at either end, it is the
// signature's 128 hexadecimal digits in either case; otherwise it is
// malformed when that text is not 64 bytes of hexadecimal, and a mismatch
// when it is.
#include <string>

#include "release_common.h"
#include "support.h"

namespace {

constexpr std::string_view kList =
    R"({"format":1,"version":"1.0","created":"2024-05-01T12:00:00Z","game":"Tarnwick",)"
    R"("files":[{"p":"System/StrTable.txt","s":5,"h":")"
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"
    R"("}]})";

constexpr char kMalformed[] = "the release signature is malformed";

// White space as Go's unicode.IsSpace has it.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// One strictly valid UTF-8 sequence that is exactly `s`, or -1.
long WholeRune(std::string_view s) {
  if (s.empty() || s.size() > 4) return -1;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  static constexpr unsigned char kLeadMask[] = {0, 0x80, 0xE0, 0xF0, 0xF8};
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  static constexpr unsigned char kMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  const size_t n = s.size();
  if (n == 1) return b[0] < 0x80 ? b[0] : -1;
  if ((b[0] & kLeadMask[n]) != kLead[n]) return -1;
  long r = b[0] & kMask[n];
  for (size_t i = 1; i < n; ++i) {
    if ((b[i] & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b[i] & 0x3F);
  }
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  return r;
}

std::string_view Trim(std::string_view s) {
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
      long r = WholeRune(s.substr(0, n));
      if (r >= 0) {
        if (IsSpaceRune(static_cast<char32_t>(r))) {
          s.remove_prefix(n);
          more = true;
        }
        break;
      }
    }
  }
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
      long r = WholeRune(s.substr(s.size() - n));
      if (r >= 0) {
        if (IsSpaceRune(static_cast<char32_t>(r))) {
          s.remove_suffix(n);
          more = true;
        }
        break;
      }
    }
  }
  return s;
}

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Expand(std::string_view in, const std::string& lower, const std::string& upper) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    if (in.substr(i, 3) == "SIG") {
      out += lower;
      i += 3;
    } else if (in.substr(i, 3) == "GIS") {
      out += upper;
      i += 3;
    } else {
      out += in[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string lower = fuzz::SignatureHex(kList);
  static const std::string upper = Upper(lower);
  const std::string file = Expand(fuzz::Text(data, size), lower, upper);
  auto m = manifest::Parse(kList, file, fuzz::ReleaseKey());

  const std::string_view digits = Trim(file);
  const bool hex = digits.size() == 128 && AllHex(digits);
  if (hex && Lower(digits) == lower) {
    fuzz::Check(m.has_value(), "a good signature file is refused", file,
                m ? "" : m.error().text());
    fuzz::Check(m->Files.size() == 1 && m->Files[0].Path == "System/StrTable.txt",
                "the verified list reads wrong", file);
    return 0;
  }
  fuzz::Check(!m.has_value(), "a wrong signature file is accepted", file);
  const bool malformed = !hex;
  fuzz::Check((m.error().text() == kMalformed) == malformed,
              malformed ? "a malformed signature file is not called malformed"
                        : "a well-formed wrong signature is called malformed",
              file, m.error().text());
  return 0;
}
