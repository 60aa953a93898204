// What every address that leaves the web-address code must be: plain
// ASCII of the characters a URI may hold, read back by ParseURL as itself.
#pragma once

#include <string>
#include <string_view>

#include "launcher/url.h"
#include "support.h"

namespace fuzz {

inline bool URIChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Checks that `text`, written by URL::String(), is a stable plain URI.
inline void CheckWritten(std::string_view text, std::string_view from) {
  for (char c : text) Check(URIChar(c), "a written address holds a byte a URI may not", text, from);
  auto again = launcher::ParseURL(text);
  Check(again.has_value(), "ParseURL refuses a written address", text,
        again ? "" : again.error().text());
  Check(again->String() == text, "a written address reads back as another", text,
        again->String());
}

// Checks an absoluteHTTP result: empty, or an http(s) address with a host
// that is a stable plain URI.
inline void CheckLink(const std::string& link, std::string_view from) {
  if (link.empty()) return;
  Check(link.starts_with("http://") || link.starts_with("https://"),
        "a link is not an http(s) address", link, from);
  CheckWritten(link, from);
  auto u = launcher::ParseURL(link);
  Check(u->HasAuthority && !u->Host.empty(), "a link has no host", link, from);
}

}  // namespace fuzz
