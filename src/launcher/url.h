// Web addresses as the news feed needs them: parsing a URI reference into
// its five components (RFC 3986), resolving a reference against a base
// address (RFC 3986 section 5.2, the strict form), and writing the result
// back as text.
//
// Parsing is lenient where browsers are and strict where it matters for
// safety: bytes that may not appear in a path, query or fragment (space,
// quotes, angle brackets, backslash, bytes above 0x7F, ...) are
// percent-encoded, so the written-back text is always a plain ASCII URI;
// control bytes, malformed percent escapes, a colon in the first segment of
// a relative path, and anything that is not a valid host or port are
// refused. The scheme and the host are lowered; nothing else is changed
// (dot segments are removed only when resolving, as the RFC says).
//
// Threads: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace launcher {

struct URL {
  std::string Scheme;  // lower case; empty for a relative reference
  bool HasAuthority = false;
  std::string Authority;  // [userinfo "@"] host [":" port], host lowered
  std::string Host;       // lower case; IP literals keep their brackets
  std::string Path;
  bool HasQuery = false;
  std::string Query;
  bool HasFragment = false;
  std::string Fragment;

  // The reference as text (RFC 3986 section 5.3).
  std::string String() const;
};

// Parses a URI reference (absolute or relative). White space is not
// trimmed: a space at either end is encoded like any other.
common::Result<URL> ParseURL(std::string_view text);

// The target of `ref` resolved against `base` (RFC 3986 section 5.2.2,
// strict: a reference with a scheme is taken as it is, even when the scheme
// equals the base's). `base` should be absolute; when it is not, the result
// is relative too.
URL ResolveReference(const URL& base, const URL& ref);

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path);

}  // namespace launcher
