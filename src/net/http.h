// The HTTP client every download goes through. The interface is small so
// that a platform backend (libcurl here, WinHTTP on Windows) can implement
// it: one streaming GET whose body is pushed to the caller chunk by chunk.
// A Client is safe for concurrent use; it keeps idle connections for reuse
// across requests made from different threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/limits.h"

namespace net {

struct ClientOptions {
  // Proxy from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (or lower case); loopback
  // hosts never go through a proxy. The variables are read once, when the
  // client is made (see net/proxy.h for the rule).
  bool proxy_from_environment = true;
  std::chrono::milliseconds connect_timeout{common::kConnectTimeout};  // name resolution included
  std::chrono::milliseconds keepalive_period{30000};
  int max_idle_per_host = 32;
  std::chrono::milliseconds idle_lifetime{60000};
  // From the end of sending the request to the end of the response headers.
  std::chrono::milliseconds response_header_timeout{common::kResponseHeaderTimeout};
  // A transfer with no byte received for this long, once connected, fails
  // ("stalled"); the connect and response header time-outs bound the
  // waits before it. Tests shorten it.
  std::chrono::milliseconds stall_timeout{common::kTransferStallSeconds * 1000};
  int max_redirects = common::kMaxRedirects;
  // TLS: trust the certificate authorities in this PEM file instead of the
  // system's (for tests with a private CA). Empty: the system's. Server
  // certificates and host names are always verified.
  std::string ca_file;
};

struct ResponseHead {
  int status = 0;
  std::string status_text;  // code and reason phrase, e.g. "404 Not Found"
  int64_t content_length = -1;
  // From "Content-Range: bytes FIRST-LAST/TOTAL" of a 206 answer; -1 when
  // absent or unreadable (TOTAL may be "*": -1).
  int64_t range_first = -1;
  int64_t range_total = -1;
};

// Called once when the final response's headers have arrived (after
// redirects). An error aborts the transfer and becomes Get's result.
using HeadHandler = std::function<common::Status(const ResponseHead&)>;
// Called for each chunk of the body, in order. An error aborts the transfer
// and becomes Get's result.
using BodyHandler = std::function<common::Status(std::string_view chunk)>;

class Client {
 public:
  virtual ~Client() = default;
  // Sends a GET for `url` with no body and no extra headers, and streams the
  // response. Returns nothing when the whole body was delivered; the error of
  // a handler; Error::Cancelled() when `stop` was requested (the transfer is
  // aborted within a fraction of a second); or the client's own error text
  // for connection, time-out and protocol failures.
  virtual common::Status Get(std::stop_token stop, const std::string& url, const HeadHandler& head,
                             const BodyHandler& body) = 0;
  // The same with "Range: bytes=FROM-", asking for the body from byte
  // `from` on. The server may answer 206 with that part (see
  // ResponseHead's range fields) or 200 with the whole body. A backend
  // without range requests sends a plain GET.
  virtual common::Status GetFrom(std::stop_token stop, const std::string& url, int64_t from,
                                 const HeadHandler& head, const BodyHandler& body) {
    (void)from;
    return Get(stop, url, head, body);
  }
};

// A new client of the platform's backend.
std::unique_ptr<Client> NewClient(const ClientOptions& options = {});

}  // namespace net
