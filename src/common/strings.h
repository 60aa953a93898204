// Small text helpers shared by every package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// ASCII white space: space, \t, \n, \v, \f, \r.
bool IsSpace(char c);
// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);
// Lower-cases ASCII letters; every other byte is kept.
std::string AsciiLower(std::string_view s);
// Lower-cases UTF-8 text code point by code point (the simple case mapping
// of the C library's wide-character tables); invalid bytes are kept.
std::string Lower(std::string_view s);
// Compares without regard to ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// Splits at runs of white space, dropping empty words.
std::vector<std::string> Fields(std::string_view s);

// Decodes hexadecimal digits of either case; nullopt on an odd length or a
// character that is not a hexadecimal digit.
std::optional<std::string> HexDecode(std::string_view hex);
// Lowercase hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);

// `s` cut to at most its first `max` bytes followed by "..." when it is
// longer. The cut never splits a UTF-8 character: it moves back over up to
// three continuation bytes (bytes that are not UTF-8 are cut where they are).
std::string Ellipsize(std::string_view s, size_t max);

// Formats like printf; only for the few messages that need %d or %.1f.
std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace common
