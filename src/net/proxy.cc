// ProxyConfig, SplitUrl and RedactUrl of net/proxy.h. Plain string work, no
// platform code (IP addresses are parsed here, not with inet_pton), so every
// backend applies the same rule.
#include "net/proxy.h"

#include <stdlib.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "common/strings.h"

namespace net {
namespace {

std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Dotted-decimal IPv4 ("10.0.0.1": four numbers 0-255 without leading
// zeros) into out[0..3].
bool ParseIpv4(std::string_view text, unsigned char* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) return false;
    out[part] = static_cast<unsigned char>(value);
    text.remove_prefix(digits);
  }
  return text.empty();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text form, with "::" and a trailing dotted IPv4 part.
bool ParseIpv6(std::string_view text, unsigned char* out) {
  unsigned char bytes[16] = {};
  int filled = 0;
  int gap = -1;  // where "::" stands, in bytes
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  }
  while (!text.empty() && filled < 16) {
    size_t n = 0;
    int value = 0;
    while (n < text.size() && n < 5 && HexValue(text[n]) >= 0)
      value = value * 16 + HexValue(text[n++]);
    if (n < text.size() && text[n] == '.') {
      // Embedded IPv4 as the last 32 bits.
      if (filled > 12 || !ParseIpv4(text, bytes + filled)) return false;
      filled += 4;
      text = {};
      break;
    }
    if (n == 0 || n > 4) return false;
    bytes[filled++] = static_cast<unsigned char>(value >> 8);
    bytes[filled++] = static_cast<unsigned char>(value);
    text.remove_prefix(n);
    if (text.empty()) break;
    if (text.front() != ':') return false;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == ':') {
      if (gap >= 0) return false;
      gap = filled;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;  // a trailing single ':'
    }
  }
  if (!text.empty()) return false;
  if (gap < 0) {
    if (filled != 16) return false;
  } else {
    if (filled == 16) return false;  // "::" must stand for at least one group
    int tail = filled - gap;
    memmove(bytes + 16 - tail, bytes + gap, static_cast<size_t>(tail));
    memset(bytes + gap, 0, static_cast<size_t>(16 - tail - gap));
  }
  memcpy(out, bytes, 16);
  return true;
}

// An IP address as 16 bytes (IPv4 as IPv4-mapped IPv6), or nullopt.
std::optional<std::array<unsigned char, 16>> ParseIp(const std::string& text) {
  std::array<unsigned char, 16> ip{};
  if (ParseIpv4(text, &ip[12])) {
    ip[10] = ip[11] = 0xff;
    return ip;
  }
  if (text.find(':') != std::string::npos && ParseIpv6(text, ip.data())) return ip;
  return std::nullopt;
}

bool IsV4(const std::array<unsigned char, 16>& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(ip.data(), prefix, 12) == 0;
}

bool IsLoopback(const std::array<unsigned char, 16>& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(ip.data(), one, 16) == 0;
}

// "host:port" / "[v6]:port" into parts; false when there is no port part.
bool SplitHostPort(const std::string& s, std::string* host, std::string* port) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || s.find(':') != colon) return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

bool CidrContains(const std::string& cidr, const std::array<unsigned char, 16>& ip, bool* parsed) {
  *parsed = false;
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  auto net = ParseIp(cidr.substr(0, slash));
  std::string bits_text = cidr.substr(slash + 1);
  if (!net || bits_text.empty() || bits_text.size() > 3 ||
      bits_text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int bits = atoi(bits_text.c_str());
  bool v4 = cidr.find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) return false;
  *parsed = true;
  if (v4 != IsV4(ip)) return false;
  if (v4) bits += 96;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, mask = 0x80 >> (i % 8);
    if (((*net)[byte] & mask) != (ip[byte] & mask)) return false;
  }
  return true;
}

// True when NO_PROXY exempts host:port from the proxy.
bool Exempt(const std::string& no_proxy, const std::string& host, const std::string& port) {
  auto ip = ParseIp(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = common::AsciiLower(
        common::TrimSpace(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    bool parsed = false;
    if (ip && CidrContains(entry, *ip, &parsed)) return true;
    if (parsed) continue;
    std::string ehost, eport;
    if (SplitHostPort(entry, &ehost, &eport)) {
      if (ehost.empty()) continue;
    } else {
      ehost = entry;
      eport.clear();
      if (ehost.size() > 2 && ehost.front() == '[' && ehost.back() == ']') {
        ehost = ehost.substr(1, ehost.size() - 2);
      }
    }
    if (auto eip = ParseIp(ehost)) {
      if (ip && *ip == *eip && (eport.empty() || eport == port)) return true;
      continue;
    }
    if (ip) continue;  // names never match IP hosts
    bool match_self = true;
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    if (ehost.front() == '.') {
      match_self = false;
    } else {
      ehost = "." + ehost;
    }
    bool name_match = host.ends_with(ehost) || (match_self && host == ehost.substr(1));
    if (name_match && (eport.empty() || eport == port)) return true;
  }
  return false;
}

}  // namespace

bool SplitUrl(std::string_view url, UrlParts* parts) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  parts->scheme = common::AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string hostport(authority);
  std::string host, port;
  if (!SplitHostPort(hostport, &host, &port)) {
    host = hostport;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    port.clear();
  }
  if (host.empty()) return false;
  if (port.empty()) {
    if (parts->scheme == "http") port = "80";
    if (parts->scheme == "https") port = "443";
  }
  parts->host = common::AsciiLower(host);
  parts->port = port;
  return true;
}

std::string RedactUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t auth_start = sep + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, auth_start + colon + 1)) + "***" +
         std::string(url.substr(auth_start + at));
}

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = EnvAny("HTTP_PROXY", "http_proxy");
  c.https_proxy = EnvAny("HTTPS_PROXY", "https_proxy");
  c.no_proxy = EnvAny("NO_PROXY", "no_proxy");
  return c;
}

std::string ProxyConfig::ProxyFor(std::string_view url) const {
  UrlParts parts;
  if (!SplitUrl(url, &parts)) return "";
  std::string proxy;
  if (parts.scheme == "http") {
    proxy = http_proxy;
  } else if (parts.scheme == "https") {
    proxy = https_proxy;
  }
  proxy = std::string(common::TrimSpace(proxy));
  if (proxy.empty()) return "";
  if (parts.host == "localhost" || parts.host == "localhost.") return "";
  if (auto ip = ParseIp(parts.host); ip && IsLoopback(*ip)) return "";
  if (Exempt(no_proxy, parts.host, parts.port)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace net
