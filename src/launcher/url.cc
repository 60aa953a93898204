// URI references: parsing, reference resolution and recomposition.
#include "launcher/url.h"

namespace launcher {

namespace {

using common::Fail;

// Plain ASCII comparisons, here and in the helpers below, do not depend on the locale, and a byte
// above 0x7F, negative where char is signed, simply falls outside the ranges.
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Which bytes a component may hold as they are; every other byte is
// percent-encoded.
enum class Part { kUserInfo, kPath, kQuery };

// A "%" is not in these sets, so Normalize must deal with escapes before it asks here. "?" may
// stand only in a query, and "#" nowhere, so a leftover one is encoded.
bool Allowed(Part part, char c) {
  if (IsUnreserved(c) || IsSubDelim(c)) return true;
  switch (part) {
    case Part::kUserInfo:
      return c == ':';
    case Part::kPath:
      return c == ':' || c == '@' || c == '/';
    case Part::kQuery:
      return c == ':' || c == '@' || c == '/' || c == '?';
  }
  return false;
}

// Copies `s` with valid percent escapes kept and disallowed bytes encoded.
// A "%" that does not start an escape is an error.
common::Result<std::string> Normalize(std::string_view s, Part part) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside `s`: for "a%4", i is 1 and i + 2 equals the size 3, so the
      // text is refused before any read past the end.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail("invalid URL escape " + std::string(s.substr(i, 3)));
      }
      out.append(s.substr(i, 3));
      i += 2;
    } else if (Allowed(part, c)) {
      out += c;
    } else {
      // Without the unsigned cast a byte such as 0xC3 could be negative and the shift would give a
      // negative index into kHex; as 195 it gives "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// A reg-name (unreserved, sub-delims, escapes) or an IP literal in
// brackets, lowered. Anything else is refused.
common::Result<std::string> ParseHost(std::string_view h) {
  std::string out;
  out.reserve(h.size());
  if (!h.empty() && h.front() == '[') {
    // Fewer than three characters means nothing between the brackets, and `in.front()` below needs
    // at least one.
    if (h.size() < 3 || h.back() != ']') return Fail("invalid IP literal in host");
    std::string_view in = h.substr(1, h.size() - 2);
    // A leading "v" marks the RFC's form for future address versions, which may hold more
    // characters than the hex digits, colons and dots of an IPv6 address.
    bool future = Lower(in.front()) == 'v';
    bool colon = false;
    for (char c : in) {
      if (c == ':') colon = true;
      bool ok = future ? (IsUnreserved(c) || IsSubDelim(c) || c == ':')
                       : (IsHex(c) || c == ':' || c == '.');
      if (!ok) return Fail("invalid IP literal in host");
    }
    if (!future && !colon) return Fail("invalid IP literal in host");
    for (char c : h) out += Lower(c);
    return out;
  }
  for (size_t i = 0; i < h.size(); ++i) {
    const char c = h[i];
    if (c == '%') {
      if (i + 2 >= h.size() || !IsHex(h[i + 1]) || !IsHex(h[i + 2])) {
        return Fail("invalid URL escape in host");
      }
      out.append(h.substr(i, 3));
      i += 2;
    } else if (IsUnreserved(c) || IsSubDelim(c)) {
      out += Lower(c);
    } else {
      // Unlike Normalize, which encodes a stray byte, a host holding one is refused: "a b" fails
      // here rather than becoming "a%20b".
      return Fail("invalid character " + std::string(1, c) + " in host name");
    }
  }
  return out;
}

// Splits the text into user info, host and port, and rebuilds it from the checked pieces. `u` is
// written only after every piece has passed, so a failure leaves it as it was.
common::Status ParseAuthority(std::string_view a, URL& u) {
  std::string text;
  std::string_view hostport = a;
  // The last "@" ends the user info; an earlier one belongs to it and is encoded. "a@b@h" gives
  // the authority "a%40b@h" and the host "h".
  if (size_t at = a.rfind('@'); at != std::string_view::npos) {
    auto info = Normalize(a.substr(0, at), Part::kUserInfo);
    if (!info) return Fail(info.error());
    text = *info + "@";
    hostport = a.substr(at + 1);
  }
  std::string_view host = hostport;
  std::string_view port;
  bool has_port = false;
  // The port's colon is looked for only behind a closing bracket, since an IPv6 address has colons
  // of its own. In "[::1]:80" the bracket is at 4, the search starts at 5, and the port is "80".
  size_t search_from = 0;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    search_from = close + 1;
    if (search_from < hostport.size() && hostport[search_from] != ':') {
      return Fail("invalid character after the IP literal in host");
    }
  }
  // The first colon splits, so in "h:1:2" the port "1:2" fails the digit test. An empty port
  // passes, and "h:" keeps its colon when written back.
  if (size_t colon = hostport.find(':', search_from); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    has_port = true;
    for (char c : port) {
      if (!IsDigit(c)) return Fail("invalid port " + std::string(port));
    }
  }
  auto h = ParseHost(host);
  if (!h) return Fail(h.error());
  u.Host = *h;
  text += *h;
  if (has_port) {
    text += ':';
    text += port;
  }
  u.Authority = std::move(text);
  u.HasAuthority = true;
  return {};
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s.front())) return false;
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// RFC 3986 section 5.2.3.
std::string Merge(const URL& base, std::string_view ref_path) {
  if (base.HasAuthority && base.Path.empty()) return "/" + std::string(ref_path);
  size_t slash = base.Path.rfind('/');
  if (slash == std::string::npos) return std::string(ref_path);
  // Everything after the base's last slash is replaced: "/b/c/d;p" and "g" give "/b/c/g". Dot
  // segments are left for RemoveDotSegments.
  return base.Path.substr(0, slash + 1) + std::string(ref_path);
}

}  // namespace

// Cuts the parts off in a fixed order: scheme, fragment, query, authority, and the rest is the
// path. The fragment goes before the query so that a "?" behind "#" stays in the fragment, and
// both go before the authority so that their slashes are not taken for the path's.
common::Result<URL> ParseURL(std::string_view s) {
  // Must come before the parts are normalized, because Normalize would encode a control byte
  // instead of refusing it.
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return Fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = s;
  // Only a colon ahead of any "/", "?" or "#" can end a scheme, so "./a:b" and "x?q=a:b" are read
  // as relative.
  if (size_t end = rest.find_first_of(":/?#"); end != std::string_view::npos && rest[end] == ':') {
    // Either a scheme, or a colon in the first segment of a relative path,
    // which RFC 3986 does not allow (such a path must start with "./").
    std::string_view scheme = rest.substr(0, end);
    if (scheme.empty()) return Fail("missing protocol scheme");
    if (!ValidScheme(scheme)) return Fail("first path segment in URL cannot contain colon");
    for (char c : scheme) u.Scheme += Lower(c);
    rest.remove_prefix(end + 1);
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto f = Normalize(rest.substr(hash + 1), Part::kQuery);
    if (!f) return Fail(f.error());
    u.Fragment = std::move(*f);
    u.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    auto query = Normalize(rest.substr(q + 1), Part::kQuery);
    if (!query) return Fail(query.error());
    u.Query = std::move(*query);
    u.HasQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Query and fragment are already gone, so only a slash can end the authority. Without one,
    // `substr(0, npos)` takes all of it and the path stays empty.
    size_t slash = rest.find('/');
    auto st = ParseAuthority(rest.substr(0, slash), u);
    if (!st) return Fail(st.error());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = Normalize(rest, Part::kPath);
  if (!path) return Fail(path.error());
  u.Path = std::move(*path);
  return u;
}

// Moves segments from `rest` to `out`, taking the last one back for each "..". Every branch
// shortens `rest`, which ends the loop. For "a/../b", `out` becomes "a", then empty, then "/b".
std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  auto drop_last_segment = [&] {
    size_t slash = out.rfind('/');
    // The segment goes together with its leading slash: "/a/b" becomes "/a". On an empty `out`
    // this does nothing, so extra ".." segments cannot climb above the root.
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  // The input buffer: what is left of `path`, or "/" after a dot segment
  // at the end.
  std::string_view rest = path;
  while (!rest.empty()) {
    if (rest.starts_with("../")) {
      rest.remove_prefix(3);
    } else if (rest.starts_with("./")) {
      rest.remove_prefix(2);
    } else if (rest.starts_with("/./")) {
      rest.remove_prefix(2);  // leaves "/..."
    } else if (rest == "/.") {
      rest = "/";
    } else if (rest.starts_with("/../")) {
      rest.remove_prefix(3);  // leaves "/..."
      drop_last_segment();
    } else if (rest == "/..") {
      rest = "/";
      drop_last_segment();
    } else if (rest == "." || rest == "..") {
      rest = {};
    } else {
      // The search skips a leading slash, which belongs to the segment being copied; found at 0,
      // it would copy nothing and the loop would not end.
      size_t next = rest.find('/', rest.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = rest.size();
      out.append(rest.substr(0, next));
      rest.remove_prefix(next);
    }
  }
  return out;
}

// The first component that `ref` has, in the order scheme, authority, path, query, decides where
// the base stops contributing; what comes before it is the base's.
URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  if (!ref.Scheme.empty()) {
    t = ref;
    t.Path = RemoveDotSegments(ref.Path);
  } else {
    if (ref.HasAuthority) {
      t.HasAuthority = true;
      t.Authority = ref.Authority;
      t.Host = ref.Host;
      t.Path = RemoveDotSegments(ref.Path);
      t.HasQuery = ref.HasQuery;
      t.Query = ref.Query;
    } else {
      if (ref.Path.empty()) {
        t.Path = base.Path;
        // Tests the flag, not the text, so a bare "?" replaces the base's query with an empty one.
        if (ref.HasQuery) {
          t.HasQuery = true;
          t.Query = ref.Query;
        } else {
          t.HasQuery = base.HasQuery;
          t.Query = base.Query;
        }
      } else {
        // The string from Merge is a temporary that lives until the end of this full expression,
        // so the view stays valid during the call.
        t.Path = RemoveDotSegments(ref.Path.front() == '/' ? std::string_view(ref.Path)
                                                           : std::string_view(Merge(base, ref.Path)));
        t.HasQuery = ref.HasQuery;
        t.Query = ref.Query;
      }
      t.HasAuthority = base.HasAuthority;
      t.Authority = base.Authority;
      t.Host = base.Host;
    }
    t.Scheme = base.Scheme;
  }
  // The fragment comes from `ref` in every case; the base's own is not carried over.
  t.HasFragment = ref.HasFragment;
  t.Fragment = ref.Fragment;
  return t;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (HasAuthority) {
    out += "//";
    out += Authority;
  } else if (Path.starts_with("//")) {
    // Without an authority, a path starting with "//" would read as one.
    out += "/.";
  } else if (Scheme.empty()) {
    // A relative path whose first segment has a colon would read as a
    // scheme.
    size_t colon = Path.find(':');
    // `npos` is the largest value, so a path without a slash passes the comparison too: "a:b" is
    // written "./a:b", while "a/b:c" stays. Such a path can arise when "./a:b" is resolved against
    // a relative base.
    if (colon != std::string::npos && Path.find('/') > colon) out += "./";
  }
  out += Path;
  if (HasQuery) {
    out += '?';
    out += Query;
  }
  if (HasFragment) {
    out += '#';
    out += Fragment;
  }
  return out;
}

}  // namespace launcher
