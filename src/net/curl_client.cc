// The libcurl backend of net::Client (Linux).
//
// Every Get runs on the caller's thread. It borrows a Transfer (one curl
// multi handle with one easy handle) from the client's idle pool, drives it
// with curl_multi_perform / curl_multi_poll, and gives it back afterwards.
// The multi handle owns the connection cache, so a borrowed Transfer brings
// its kept-alive connection along; the pool hands out the most recently used
// Transfer first, keeps at most `max_idle_per_host` of them, and a janitor
// thread closes those idle for longer than `idle_lifetime` (curl's
// CURLOPT_MAXAGE_CONN also refuses to reuse them). A connection cache in a
// curl share handle is not used: libcurl documents connection sharing
// between concurrently running threads as unsupported. Each Transfer holds
// at most one connection per host, so the pool bound is the per-host bound.
//
// Settings that libcurl has no option for are done here:
// - Redirects are followed by this loop, hop by hop, so that each hop gets
//   the proxy decision for its own host and its own header time-out.
// - The response header time-out starts when curl reports the request head
//   as sent (the debug callback's CURLINFO_HEADER_OUT) and ends with the
//   blank line after the final response's headers.
// - The connect time-out covers name resolution and the TCP connect only;
//   curl's own connect time-out would also bound the TLS handshake, which
//   has no limit here.
// - Cancellation: a std::stop_callback wakes curl_multi_poll with
//   curl_multi_wakeup, and the loop removes the easy handle, which aborts
//   the transfer at once, also while it waits for headers or in mid-body.
// - Stalls: once connected, every byte that arrives (TLS records, headers,
//   body; seen by the debug and data callbacks) restarts a timer, and a
//   transfer whose timer runs out (`stall_timeout`) fails. curl's
//   low-speed limit would count a slow trickle as failed too; this counts
//   only silence.
//
// Requests carry only what HTTP/1.1 needs: the request line and Host (curl's
// default "Accept: */*" is removed, no User-Agent, no Accept-Encoding, no
// cookies). Bodies are passed on exactly as received: no content decoding.
#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/http_status.h"
#include "common/limits.h"
#include "common/quote.h"
#include "common/strings.h"
#include "net/content_range.h"
#include "net/idle_sweep.h"
#include "net/http.h"
#include "net/proxy.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
using common::Error;
using common::Status;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A redirect body is read and dropped so that the connection can be reused;
// beyond this many bytes the connection is given up instead.
constexpr size_t kMaxRedirectBody = common::kRedirectBodyBytes;
constexpr long kBufferSize = 128 * 1024;

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop (one request and its response) has seen so far. Written by
// curl's callbacks, which run on the thread inside curl_multi_perform.
struct Hop {
  const HeadHandler* head = nullptr;
  const BodyHandler* body = nullptr;
  std::chrono::milliseconds header_timeout{0};

  // The response being read.
  bool in_response = false;  // a status line has been seen
  ResponseHead response;
  bool has_location = false;
  bool headers_done = false;
  bool is_final = false;  // headers done and not a redirect to follow
  size_t redirect_body = 0;
  bool redirect_abandoned = false;

  bool request_sent = false;
  bool status_since_request = false;  // the header callback saw a status line
  std::optional<Clock::time_point> header_deadline;
  std::optional<Error> handler_error;
  Clock::time_point last_byte;  // when the last byte arrived (or the connection was made)
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  hop.last_byte = Clock::now();
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx may come before the real one).
    hop.in_response = true;
    hop.status_since_request = true;
    hop.response = ResponseHead{};
    hop.has_location = false;
    std::string_view rest = line;
    // curl writes HTTP/2 status lines as "HTTP/2 200 " (no reason phrase).
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    std::string_view version = rest.substr(0, rest.find(' '));
    size_t sp = rest.find(' ');
    std::string_view status = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    hop.response.status = atoi(std::string(status.substr(0, 3)).c_str());
    hop.response.status_text = std::string(status);
    // HTTP/2 and later carry no reason phrase; give the standard one, as the
    // status text is shown to people.
    if (status.size() == 3 && version != "HTTP/1.1" && version != "HTTP/1.0" &&
        *common::StatusText(hop.response.status)) {
      hop.response.status_text += std::string(" ") + common::StatusText(hop.response.status);
    }
    return size * n;
  }
  if (!hop.in_response || hop.headers_done) return size * n;  // trailers
  if (line == "\r\n" || line == "\n") {
    if (hop.response.status >= 100 && hop.response.status < 200) {
      // An interim answer; the wait for the real one goes on afresh.
      hop.in_response = false;
      hop.header_deadline = Clock::now() + hop.header_timeout;
      return size * n;
    }
    hop.headers_done = true;
    hop.header_deadline.reset();
    if (IsRedirectStatus(hop.response.status) && hop.has_location) return size * n;
    hop.is_final = true;
    if (*hop.head) {
      Status s = (*hop.head)(hop.response);
      if (!s) {
        hop.handler_error = s.error();
        return 0;
      }
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = common::AsciiLower(common::TrimSpace(line.substr(0, colon)));
  std::string_view value = common::TrimSpace(line.substr(colon + 1));
  if (name == "content-length") {
    std::string v(value);
    char* end = nullptr;
    long long len = strtoll(v.c_str(), &end, 10);
    if (!v.empty() && end && *end == '\0' && len >= 0) hop.response.content_length = len;
  } else if (name == "location" && !value.empty()) {
    hop.has_location = true;
  } else if (name == "content-range") {
    const ContentRange range = ParseContentRange(value);
    if (range.first >= 0) {
      hop.response.range_first = range.first;
      hop.response.range_total = range.total;
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  hop.last_byte = Clock::now();
  size_t len = size * n;
  if (!hop.is_final) {
    hop.redirect_body += len;
    if (hop.redirect_body > kMaxRedirectBody) {
      hop.redirect_abandoned = true;
      return 0;
    }
    return len;
  }
  if (*hop.body) {
    Status s = (*hop.body)(std::string_view(data, len));
    if (!s) {
      hop.handler_error = s.error();
      return 0;
    }
  }
  return len;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  if (type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN || type == CURLINFO_SSL_DATA_IN) {
    hop.last_byte = Clock::now();
  }
  if (type == CURLINFO_HEADER_OUT && !hop.headers_done) {
    // A request head went out: the wait for its response headers starts.
    // Through an HTTPS proxy this happens twice, for CONNECT and then for
    // the request in the tunnel.
    hop.request_sent = true;
    hop.status_since_request = false;
    hop.header_deadline = Clock::now() + hop.header_timeout;
  } else if (type == CURLINFO_HEADER_IN && !hop.status_since_request) {
    // The end of a header block the header callback does not see: a
    // proxy's answer to CONNECT. The TLS handshake that follows has no
    // time limit; the request in the tunnel starts a new wait.
    std::string_view line(data, size);
    if (line == "\r\n" || line == "\n") hop.header_deadline.reset();
  }
  return 0;
}

struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point last_used;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The easy handle is never attached here; the multi handle closes the
    // cached connections.
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

class CurlClient final : public Client {
 public:
  explicit CurlClient(const ClientOptions& options)
      : options_(options),
        proxy_(options.proxy_from_environment ? ProxyConfig::FromEnvironment() : ProxyConfig{}) {
    GlobalInit();
    janitor_ = std::jthread([this](std::stop_token stop) { Janitor(stop); });
  }

  ~CurlClient() override {
    janitor_.request_stop();
    janitor_cv_.notify_all();
    janitor_.join();
  }

  Status Get(std::stop_token stop, const std::string& url, const HeadHandler& head,
             const BodyHandler& body) override {
    return Run(stop, url, -1, head, body);
  }
  Status GetFrom(std::stop_token stop, const std::string& url, int64_t from,
                 const HeadHandler& head, const BodyHandler& body) override {
    return Run(stop, url, from, head, body);
  }

 private:
  std::unique_ptr<Transfer> Acquire(std::string* error);
  void Give(std::unique_ptr<Transfer> t);
  void Janitor(std::stop_token stop);
  // One GET, following redirects; with "Range: bytes=FROM-" when from >= 0.
  Status Run(std::stop_token stop, const std::string& url, int64_t from, const HeadHandler& head,
             const BodyHandler& body);
  // Runs one request for `url`. Sets *redirect_to when the answer is a
  // redirect to follow.
  Status RunHop(std::stop_token& stop, Transfer& t, const std::string& url, const HeadHandler& head,
                const BodyHandler& body, std::string* redirect_to);

  const ClientOptions options_;
  const ProxyConfig proxy_;

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Transfer>> idle_;  // most recently used last
  std::condition_variable_any janitor_cv_;
  std::jthread janitor_;
};

Error UrlError(const std::string& url, const std::string& what) {
  return Error("Get " + common::Quote(RedactUrl(url)) + ": " + what);
}

std::unique_ptr<Transfer> CurlClient::Acquire(std::string* error) {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      auto t = std::move(idle_.back());
      idle_.pop_back();
      return t;
    }
  }
  auto t = std::make_unique<Transfer>();
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) {
    *error = "cannot create a curl handle";
    return nullptr;
  }
  // Each Transfer runs one request at a time, so a few cached connections
  // are enough (the host of the base URL and perhaps a redirect target).
  curl_multi_setopt(t->multi, CURLMOPT_MAXCONNECTS, 4L);
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // The TLS handshake has no limit; our own timer bounds name resolution
  // and the TCP connect (see RunHop). curl needs some value: 0 would mean
  // its default of 300 s.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT32_MAX));
  long keepalive = std::max<long>(1, static_cast<long>(options_.keepalive_period.count() / 1000));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepalive);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepalive);
  long max_age =
      std::max<long>(1, static_cast<long>((options_.idle_lifetime.count() + 999) / 1000));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, max_age);
  // No default headers beyond Host: curl's "Accept: */*" and the
  // "Proxy-Connection" it would add for a proxy are removed.
  t->headers = curl_slist_append(t->headers, "Accept:");
  t->headers = curl_slist_append(t->headers, "Proxy-Connection:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);  // needed for the debug callback
  return t;
}

void CurlClient::Give(std::unique_ptr<Transfer> t) {
  t->last_used = Clock::now();
  std::unique_lock lock(pool_mu_);
  if (static_cast<int>(idle_.size()) < options_.max_idle_per_host) {
    idle_.push_back(std::move(t));
    return;
  }
  lock.unlock();
  t.reset();  // closes its connections
}

void CurlClient::Janitor(std::stop_token stop) {
  internal::SweepIdle(stop, pool_mu_, janitor_cv_, idle_, options_.idle_lifetime);
}

Status CurlClient::RunHop(std::stop_token& stop, Transfer& t, const std::string& url,
                          const HeadHandler& head, const BodyHandler& body,
                          std::string* redirect_to) {
  redirect_to->clear();
  Hop hop;
  hop.head = &head;
  hop.body = &body;
  hop.header_timeout = options_.response_header_timeout;
  CURL* e = t.easy;
  t.errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  std::string proxy = proxy_.ProxyFor(url);
  // Always set: an empty proxy also keeps curl from reading the
  // environment on its own.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &hop);
  if (curl_multi_add_handle(t.multi, e) != CURLM_OK) {
    return common::Fail(UrlError(url, "cannot start the transfer"));
  }

  enum class End { kDone, kCancelled, kHeaderTimeout, kConnectTimeout, kStalled, kMultiError };
  End end = End::kDone;
  CURLcode result = CURLE_OK;
  auto connect_deadline = Clock::now() + options_.connect_timeout;
  bool connected = false;
  {
    std::stop_callback wake(stop, [&t] { curl_multi_wakeup(t.multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
        end = End::kMultiError;
        break;
      }
      bool done = false;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done) break;
      if (stop.stop_requested()) {
        end = End::kCancelled;
        break;
      }
      auto now = Clock::now();
      if (!connected) {
        curl_off_t connect_time = 0;
        curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_time);
        connected = connect_time > 0 || hop.request_sent;
        // The stall timer starts with the connection.
        if (connected) hop.last_byte = std::max(hop.last_byte, now);
      }
      auto wait = std::chrono::milliseconds(1000);
      if (!connected) {
        if (now >= connect_deadline) {
          end = End::kConnectTimeout;
          break;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(connect_deadline - now));
      }
      if (connected) {
        const auto stall_at = hop.last_byte + options_.stall_timeout;
        if (now >= stall_at) {
          end = End::kStalled;
          break;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(stall_at - now));
      }
      if (hop.header_deadline) {
        if (now >= *hop.header_deadline) {
          end = End::kHeaderTimeout;
          break;
        }
        wait = std::min(wait,
                        std::chrono::ceil<std::chrono::milliseconds>(*hop.header_deadline - now));
      }
      curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  char* redirect_url = nullptr;
  if (end == End::kDone && (result == CURLE_OK || hop.redirect_abandoned) && !hop.is_final &&
      hop.headers_done) {
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect_url);
    if (redirect_url) *redirect_to = redirect_url;
  }
  // Removing the handle ends an unfinished transfer and closes its
  // connection; a finished one leaves its connection in the cache.
  curl_multi_remove_handle(t.multi, e);

  switch (end) {
    case End::kCancelled:
      return common::Fail(Error::Cancelled());
    case End::kHeaderTimeout:
      return common::Fail(UrlError(url, "timeout awaiting response headers"));
    case End::kConnectTimeout:
      return common::Fail(UrlError(url, "cannot connect: timed out after " +
                                            std::to_string(options_.connect_timeout.count()) +
                                            " ms"));
    case End::kStalled: {
      const auto ms = options_.stall_timeout.count();
      return common::Fail(UrlError(
          url, "the transfer stalled: nothing received for " +
                   (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms")));
    }
    case End::kMultiError:
      return common::Fail(UrlError(url, "transfer failed"));
    case End::kDone:
      break;
  }
  if (hop.handler_error) return common::Fail(*hop.handler_error);
  if (hop.redirect_abandoned && !redirect_to->empty()) return common::Ok();
  if (result != CURLE_OK) {
    std::string text = t.errbuf[0] ? t.errbuf : curl_easy_strerror(result);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR ||
        (result == CURLE_GOT_NOTHING && hop.in_response)) {
      text = "unexpected EOF (" + text + ")";
    } else if (os_errno != 0 && (result == CURLE_COULDNT_CONNECT)) {
      // curl's text ends in a generic "Couldn't connect to server"; the
      // system's reason says more ("Connection refused").
      std::string generic = curl_easy_strerror(result);
      std::string reason = strerror(static_cast<int>(os_errno));
      if (text.ends_with(generic)) {
        text.replace(text.size() - generic.size(), generic.size(), reason);
      } else {
        text += " (" + reason + ")";
      }
    }
    return common::Fail(UrlError(url, text));
  }
  if (!hop.is_final && redirect_to->empty()) {
    if (hop.headers_done) {
      // A redirect whose target curl could not work out.
      return common::Fail(UrlError(url, "cannot follow the redirect (bad Location header)"));
    }
    return common::Fail(UrlError(url, "no response from the server"));
  }
  return common::Ok();
}

Status CurlClient::Run(std::stop_token stop, const std::string& url, int64_t from,
                       const HeadHandler& head, const BodyHandler& body) {
  if (stop.stop_requested()) return common::Fail(Error::Cancelled());
  UrlParts parts;
  if (!SplitUrl(url, &parts)) return common::Fail(UrlError(url, "not an absolute URL"));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return common::Fail(
        UrlError(url, "unsupported protocol scheme " + common::Quote(parts.scheme)));
  }
  std::string error;
  std::unique_ptr<Transfer> t = Acquire(&error);
  if (!t) return common::Fail(UrlError(url, error));
  // Set on every request: the handle is reused by later ones.
  const std::string range = from >= 0 ? std::to_string(from) + "-" : std::string();
  curl_easy_setopt(t->easy, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  std::string current = url;
  Status result;
  for (int redirects = 0;; ++redirects) {
    std::string next;
    result = RunHop(stop, *t, current, head, body, &next);
    if (!result || next.empty()) break;
    if (redirects >= options_.max_redirects) {
      result = common::Fail(
          UrlError(next, "stopped after " + std::to_string(options_.max_redirects) + " redirects"));
      break;
    }
    UrlParts np;
    if (!SplitUrl(next, &np) || (np.scheme != "http" && np.scheme != "https")) {
      result = common::Fail(UrlError(
          current, "redirect to an unsupported address " + common::Quote(RedactUrl(next))));
      break;
    }
    current = std::move(next);
  }
  Give(std::move(t));
  return result;
}

}  // namespace

std::unique_ptr<Client> NewClient(const ClientOptions& options) {
  return std::make_unique<CurlClient>(options);
}

}  // namespace net
