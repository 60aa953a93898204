// The proxy rule of the HTTP client, shared by its platform backends: which
// proxy, if any, a request for a URL goes through, taken from the
// environment variables HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their
// lower-case forms; the upper-case one wins when both are set and not
// empty). The rule follows the one Go's standard library uses:
//
// - "http" URLs use HTTP_PROXY, "https" URLs use HTTPS_PROXY; an empty or
//   missing variable means a direct connection.
// - Requests to loopback hosts ("localhost", 127.0.0.0/8, ::1) are never
//   proxied.
// - NO_PROXY is a comma-separated list: "*" matches every host; an IP
//   address or CIDR range matches IP hosts; a name "example.com" matches
//   the name and its subdomains, ".example.com" and "*.example.com" only
//   the subdomains; any entry may carry ":port" to match only that port.
//   Names are compared without regard to case.
// - A proxy value without a scheme ("proxy:3128") means "http://proxy:3128".
//
// A ProxyConfig is an immutable value; safe to share between threads.
#pragma once

#include <string>
#include <string_view>

namespace net {

struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  // The three settings from the process environment, read now.
  static ProxyConfig FromEnvironment();

  // The proxy URL a request for `url` goes through, or "" for a direct
  // connection (also for URLs it cannot parse and schemes other than http
  // and https).
  std::string ProxyFor(std::string_view url) const;
};

// Parts of an absolute http(s) URL that the proxy rule and error texts need.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6, lower case
  std::string port;    // as written, or the scheme's default port
};
// False when `url` is not "scheme://authority..." with a host.
bool SplitUrl(std::string_view url, UrlParts* parts);

// `url` with the password of any "user:password@" part replaced by "***",
// for error texts.
std::string RedactUrl(std::string_view url);

}  // namespace net
