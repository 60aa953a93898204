// The WinHTTP backend of net::Client (Windows).
//
// Every Get runs on the caller's thread. WinHTTP works asynchronously here
// (WINHTTP_FLAG_ASYNC): each step (send, receive the response head, read a
// piece of body) is started from this thread and completes in the status
// callback, which records what happened in the request's Call and wakes the
// thread. The handlers are called on the caller's thread only.
//
// Connections: WinHTTP keeps kept-alive connections per session handle. A
// Get borrows a Transfer (session handles and their connect handles) from
// the client's idle pool and gives it back afterwards, so a borrowed Transfer
// brings its kept-alive connection along; the pool hands out the most
// recently used Transfer first, keeps at most `max_idle_per_host` of them,
// and a janitor thread closes those idle for longer than `idle_lifetime`
// (closing a session closes its connections). Each Transfer runs one
// request at a time, so it holds at most one connection per host, and the
// pool bound is the per-host bound.
//
// Settings that WinHTTP has no option for are done here, as in the libcurl
// backend:
// - Redirects are followed by this loop, hop by hop (WinHTTP's own
//   redirects are off), so that each hop gets the proxy decision for its
//   own host, its own header time-out, and only http and https targets.
// - The connect time-out covers name resolution and the TCP connect: it
//   runs until WinHTTP reports the connection made, or (on a kept-alive
//   connection, which WinHTTP reports no connect for) until the request is
//   being sent. The TLS handshake that follows has no limit but the stall
//   limit.
// - The response header time-out starts when WinHTTP reports the request
//   sent and ends when the response head is available.
// - Cancellation: a std::stop_callback wakes the waiting thread, which
//   closes the request handle; WinHTTP aborts the transfer and closes its
//   connection, also while it waits for headers or in mid-body.
// - Proxy: from the environment by net/proxy.h's rule, decided per hop. A
//   Transfer has a session handle per proxy it has used (WinHTTP takes the
//   proxy for sure only when a session is opened); the system's proxy
//   settings are not used.
// - A private certificate authority (ClientOptions::ca_file): the server's
//   certificate chain is checked against it as soon as the TLS handshake is
//   done, before the request is sent; host names are still verified by
//   WinHTTP.
//
// Requests carry only what HTTP/1.1 needs: no User-Agent (the session has
// no agent name), no Accept-Encoding (no decompression is asked for), no
// cookies, no automatic authentication; GetFrom adds "Range: bytes=FROM-"
// and nothing else. WinHTTP itself adds
// "Connection: Keep-Alive" to every request and has no way to leave it out.
// Bodies are passed on exactly as received, and never beyond the announced
// Content-Length.
#include <winsock2.h>
// winsock2.h before windows.h; mstcpip.h needs both
#include <windows.h>
#include <mstcpip.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/http_status.h"
#include "common/quote.h"
#include "common/strings.h"
#include "net/content_range.h"
#include "net/idle_sweep.h"
#include "net/http.h"
#include "net/proxy.h"

// Newer than the mingw-w64 headers: TCP keep-alive for WinHTTP's sockets
// (Windows 10 2004 and later; older systems refuse the option).
#ifndef WINHTTP_OPTION_TCP_KEEPALIVE
#define WINHTTP_OPTION_TCP_KEEPALIVE 152
#endif

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
using common::Error;
using common::Status;

// A redirect body is read and dropped so that the connection can be reused;
// beyond this many bytes the connection is given up instead.
constexpr size_t kMaxRedirectBody = 64 * 1024;
constexpr DWORD kBufferSize = 128 * 1024;
// Response heads larger than this are refused (WinHTTP's own default is
// 64 KiB; libcurl allows about as much as this).
constexpr DWORD kMaxHeaderBytes = 100 * 1024;

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The text of a WinHTTP (or system) error code.
std::string ErrorText(DWORD code) {
  switch (code) {
    // The common ones in words of our own: the system's texts are long
    // sentences, and not every system has them.
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is not valid HTTP";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server's name cannot be resolved";
    case ERROR_WINHTTP_TIMEOUT:
      return "timed out";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate is not trusted";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "the response headers are too large";
  }
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text) out = Narrow(std::wstring_view(text, n));
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = "WinHTTP error " + std::to_string(code);
  return out;
}

Error UrlError(const std::string& url, const std::string& what) {
  return Error("Get " + common::Quote(RedactUrl(url)) + ": " + what);
}

// ---- URLs ---------------------------------------------------------------------

// The parts of an absolute http(s) URL that WinHTTP takes separately.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  INTERNET_PORT port = 0;
  std::string path;    // path and query, never empty; no fragment
};

bool ParseTarget(const std::string& url, Target* t) {
  UrlParts parts;
  if (!SplitUrl(url, &parts)) return false;
  t->scheme = parts.scheme;
  t->host = parts.host;
  char* end = nullptr;
  long port = strtol(parts.port.c_str(), &end, 10);
  if (parts.port.empty() || *end != '\0' || port <= 0 || port > 65535) return false;
  t->port = static_cast<INTERNET_PORT>(port);
  size_t start = url.find("://") + 3;
  size_t rest = url.find_first_of("/?#", start);
  std::string path = rest == std::string::npos ? "" : url.substr(rest);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  t->path = path;
  return true;
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// The absolute URL of a Location value `ref` seen at `base` (RFC 3986,
// section 5.2), without its fragment.
std::string ResolveReference(const std::string& base, std::string ref) {
  ref = ref.substr(0, ref.find('#'));
  size_t colon = ref.find(':');
  if (colon != std::string::npos && colon > 0 && isalpha(static_cast<unsigned char>(ref[0])) &&
      ref.find_first_of("/?") > colon) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = ref[i];
      if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        scheme = false;
      }
    }
    if (scheme) return ref;
  }
  size_t scheme_end = base.find("://");
  std::string scheme = base.substr(0, scheme_end);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = base.find_first_of("/?#", auth_start);
  if (auth_end == std::string::npos) auth_end = base.size();
  std::string origin = base.substr(0, auth_end);
  std::string rest = base.substr(auth_end);
  rest = rest.substr(0, rest.find('#'));
  std::string base_path = rest.substr(0, rest.find('?'));
  if (ref.starts_with("//")) return scheme + ":" + ref;
  if (ref.empty()) return origin + rest;
  if (ref[0] == '?') return origin + (base_path.empty() ? "/" : base_path) + ref;
  std::string ref_path = ref.substr(0, ref.find('?'));
  std::string query = ref.size() > ref_path.size() ? ref.substr(ref_path.size()) : "";
  std::string merged;
  if (ref[0] == '/') {
    merged = ref_path;
  } else if (base_path.empty()) {
    merged = "/" + ref_path;
  } else {
    merged = base_path.substr(0, base_path.rfind('/') + 1) + ref_path;
  }
  return origin + RemoveDotSegments(merged) + query;
}

// ---- The certificate authorities of ca_file --------------------------------------

// The certificates of a PEM file, in a memory store.
class CaStore {
 public:
  explicit CaStore(const std::string& file) {
    store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    HANDLE f = CreateFileW(Wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string pem;
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) pem.append(buf, n);
    CloseHandle(f);
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
      size_t end = pem.find(kEnd, at);
      if (end == std::string::npos) break;
      end += kEnd.size();
      std::string block = pem.substr(at, end - at);
      DWORD der_len = 0;
      if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, nullptr, &der_len, nullptr, nullptr)) {
        std::vector<BYTE> der(der_len);
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                 CRYPT_STRING_BASE64HEADER, der.data(), &der_len, nullptr,
                                 nullptr) &&
            CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), der_len,
                                             CERT_STORE_ADD_USE_EXISTING, nullptr)) {
          ++count_;
        }
      }
      at = end;
    }
  }
  ~CaStore() {
    if (store_) CertCloseStore(store_, 0);
  }
  CaStore(const CaStore&) = delete;
  CaStore& operator=(const CaStore&) = delete;

  bool empty() const { return count_ == 0; }

  // Whether `cert` chains up to one of the store's certificates (as the
  // trust anchor) and is valid for a TLS server.
  bool Trusts(PCCERT_CONTEXT cert) const {
    if (!store_ || !cert) return false;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, store_, &para,
                                 CERT_CHAIN_CACHE_END_CERT, nullptr, &chain) ||
        !chain) {
      return false;
    }
    bool ok = false;
    if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
      // The root must be one of ours; an unknown root is what is expected of
      // a private authority, every other chain error is not.
      DWORD errors = chain->TrustStatus.dwErrorStatus &
                     ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT |
                                         CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                         CERT_TRUST_IS_OFFLINE_REVOCATION);
      PCCERT_CONTEXT ours = CertFindCertificateInStore(
          store_, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
      if (ours) {
        ok = errors == 0;
        CertFreeCertificateContext(ours);
      }
    }
    CertFreeCertificateChain(chain);
    return ok;
  }

 private:
  HCERTSTORE store_ = nullptr;
  int count_ = 0;
};

// ---- One request ----------------------------------------------------------------

// What the status callback has seen of one request. Guarded by `mu`.
//
// Owned by two: the Get that runs the request and WinHTTP, whose last word
// on the request is HANDLE_CLOSING. A cancelled Get returns at once without
// waiting for that (some WinHTTP versions finish a blocked read first), so
// the Call and the buffer WinHTTP may still write to outlive it.
struct Call {
  std::atomic<int> refs{2};
  std::vector<char> buffer = std::vector<char>(kBufferSize);
  void Release() {
    if (--refs == 0) delete this;
  }

  std::mutex mu;
  std::condition_variable cv;
  const CaStore* ca = nullptr;  // the private authority, when there is one

  bool connected = false;        // the TCP connection is made
  bool request_sent = false;     // the request head went out
  Clock::time_point sent_at{};
  Clock::time_point last_byte{};  // the connection, or the last bytes received
  bool send_complete = false;    // WinHttpSendRequest finished
  bool headers_available = false;
  bool data_available = false;
  DWORD available = 0;
  bool read_complete = false;
  DWORD read_bytes = 0;
  bool failed = false;  // a step failed: `error`
  DWORD error = 0;
  bool untrusted = false;  // the private authority refused the server
  std::atomic<bool> close_claimed{false};  // the request handle is closed once
  bool closed = false;     // WinHTTP is done with the handle
  bool cancelled = false;  // the caller asked to stop
};

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD info_length) {
  auto* call = reinterpret_cast<Call*>(context);
  if (!call) return;
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && call->ca) {
    // The TLS handshake is done and nothing has been sent: the moment to
    // refuse a server that our authority did not certify.
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    bool trusted = false;
    if (WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) && cert) {
      trusted = call->ca->Trusts(cert);
      CertFreeCertificateContext(cert);
    }
    if (!trusted) {
      {
        std::lock_guard lock(call->mu);
        call->untrusted = true;
      }
      call->cv.notify_all();
      // Aborts the request before it is sent; the rest of the request's
      // life ends in HANDLE_CLOSING.
      if (!call->close_claimed.exchange(true)) WinHttpCloseHandle(handle);
      return;
    }
  }
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    {
      std::lock_guard lock(call->mu);
      call->closed = true;
    }
    call->cv.notify_all();
    call->Release();
    return;
  }
  std::lock_guard lock(call->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      call->connected = true;
      call->last_byte = Clock::now();
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      // A request on a kept-alive connection gets no CONNECTED_TO_SERVER:
      // it is connected once it is being sent, and from then on the stall
      // limit applies instead of the connect limit.
      if (!call->connected) {
        call->connected = true;
        call->last_byte = Clock::now();
      }
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      if (!call->connected) {
        call->connected = true;
        call->last_byte = Clock::now();
      }
      call->request_sent = true;
      call->sent_at = Clock::now();
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      call->send_complete = true;
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      call->headers_available = true;
      call->last_byte = Clock::now();
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      call->data_available = true;
      call->available = info ? *static_cast<DWORD*>(info) : 0;
      if (call->available > 0) call->last_byte = Clock::now();
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call->read_complete = true;
      call->read_bytes = info_length;
      if (info_length > 0) call->last_byte = Clock::now();
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      call->failed = true;
      call->error = result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    }
    default:
      return;
  }
  call->cv.notify_all();
}

struct Transfer {
  // Session handles by proxy ("" for direct connections), and their
  // connect handles by "scheme host port proxy".
  std::map<std::wstring, HINTERNET> sessions;
  std::map<std::string, HINTERNET> connects;
  bool used = false;    // a request has completed on it before
  bool broken = false;  // a request of it may still be running: not reused
  Clock::time_point last_used;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    for (auto& [key, c] : connects) WinHttpCloseHandle(c);
    for (auto& [key, s] : sessions) WinHttpCloseHandle(s);  // closes their connections
  }
};

class WinHttpClient final : public Client {
 public:
  explicit WinHttpClient(const ClientOptions& options)
      : options_(options),
        proxy_(options.proxy_from_environment ? ProxyConfig::FromEnvironment() : ProxyConfig{}) {
    if (!options_.ca_file.empty()) ca_ = std::make_unique<CaStore>(options_.ca_file);
    janitor_ = std::jthread([this](std::stop_token stop) { Janitor(stop); });
  }

  ~WinHttpClient() override {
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
  std::unique_ptr<Transfer> Acquire();
  // A new session handle for requests through `proxy` ("host:port"), or
  // direct when it is empty.
  HINTERNET OpenSession(const std::wstring& proxy, std::string* error) const;
  void Give(std::unique_ptr<Transfer> t);
  void Janitor(std::stop_token stop);
  // One GET, following redirects; with "Range: bytes=FROM-" on every hop
  // when from >= 0.
  Status Run(std::stop_token stop, const std::string& url, int64_t from, const HeadHandler& head,
             const BodyHandler& body);
  // Runs one request for `url`. Sets *redirect_to when the answer is a
  // redirect to follow; *retry when a reused connection died before any
  // answer, so the request may go out once more on a new one.
  Status RunHop(std::stop_token& stop, Transfer& t, const std::string& url, int64_t from,
                const HeadHandler& head, const BodyHandler& body, std::string* redirect_to,
                bool* retry);

  const ClientOptions options_;
  const ProxyConfig proxy_;
  std::unique_ptr<CaStore> ca_;

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Transfer>> idle_;  // most recently used last
  std::condition_variable_any janitor_cv_;
  std::jthread janitor_;
};

std::unique_ptr<Transfer> WinHttpClient::Acquire() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      auto t = std::move(idle_.back());
      idle_.pop_back();
      return t;
    }
  }
  return std::make_unique<Transfer>();
}

HINTERNET WinHttpClient::OpenSession(const std::wstring& proxy, std::string* error) const {
  // No agent name (so no User-Agent header), and no proxy of the system's:
  // either the one the environment names for the request, or none. (The
  // proxy is a property of the session, not of the request: not every
  // WinHTTP takes it per request.)
  HINTERNET s = proxy.empty()
                    ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                    : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!s) {
    *error = "cannot open a WinHTTP session: " + ErrorText(GetLastError());
    return nullptr;
  }
  // Our own timers bound name resolution with the connect and the wait for
  // headers; WinHTTP's limits only back them up. Sending and reading have
  // no limit (0: none).
  int connect_ms = static_cast<int>(options_.connect_timeout.count()) + 2000;
  WinHttpSetTimeouts(s, 0, connect_ms, 0, 0);
  DWORD header_ms = static_cast<DWORD>(options_.response_header_timeout.count()) + 2000;
  WinHttpSetOption(s, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &header_ms, sizeof header_ms);
  DWORD header_bytes = kMaxHeaderBytes;
  WinHttpSetOption(s, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_bytes, sizeof header_bytes);
  // HTTP/2 where the system has it (Windows 10 1607 and later).
  DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
  // TCP keep-alive probes every period, where the system takes the option.
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(options_.keepalive_period.count());
  ka.keepaliveinterval = static_cast<ULONG>(options_.keepalive_period.count());
  WinHttpSetOption(s, WINHTTP_OPTION_TCP_KEEPALIVE, &ka, sizeof ka);
  if (WinHttpSetStatusCallback(s, OnStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    *error = "cannot set the WinHTTP callback: " + ErrorText(GetLastError());
    WinHttpCloseHandle(s);
    return nullptr;
  }
  return s;
}

void WinHttpClient::Give(std::unique_ptr<Transfer> t) {
  t->last_used = Clock::now();
  std::unique_lock lock(pool_mu_);
  if (!t->broken && static_cast<int>(idle_.size()) < options_.max_idle_per_host) {
    idle_.push_back(std::move(t));
    return;
  }
  lock.unlock();
  t.reset();  // closes its connections
}

void WinHttpClient::Janitor(std::stop_token stop) {
  internal::SweepIdle(stop, pool_mu_, janitor_cv_, idle_, options_.idle_lifetime);
}

// A header of the response head as text, or nullopt.
std::optional<std::string> QueryHeader(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return Narrow(value);
}

Status WinHttpClient::RunHop(std::stop_token& stop, Transfer& t, const std::string& url,
                             int64_t from, const HeadHandler& head, const BodyHandler& body,
                             std::string* redirect_to, bool* retry) {
  redirect_to->clear();
  *retry = false;
  Target target;
  if (!ParseTarget(url, &target)) return common::Fail(UrlError(url, "not an absolute URL"));
  bool secure = target.scheme == "https";
  // The proxy for this hop picks the session it runs on.
  std::string proxy = proxy_.ProxyFor(url);
  std::wstring proxy_name;
  if (!proxy.empty()) {
    // WinHTTP takes "host:port" and speaks plain HTTP to the proxy.
    UrlParts p;
    if (!SplitUrl(proxy, &p)) {
      return common::Fail(UrlError(url, "bad proxy address " + common::Quote(RedactUrl(proxy))));
    }
    std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
    proxy_name = Wide(host + ":" + p.port);
  }
  HINTERNET& session = t.sessions[proxy_name];
  if (!session) {
    std::string error;
    session = OpenSession(proxy_name, &error);
    if (!session) {
      t.sessions.erase(proxy_name);
      return common::Fail(UrlError(url, error));
    }
  }
  std::string key = target.scheme + " " + target.host + " " + std::to_string(target.port) + " " +
                    Narrow(proxy_name);
  HINTERNET connect = nullptr;
  if (auto it = t.connects.find(key); it != t.connects.end()) {
    connect = it->second;
  } else {
    connect = WinHttpConnect(session, Wide(target.host).c_str(), target.port, 0);
    if (!connect) return common::Fail(UrlError(url, ErrorText(GetLastError())));
    t.connects[key] = connect;
  }
  HINTERNET request =
      WinHttpOpenRequest(connect, L"GET", Wide(target.path).c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return common::Fail(UrlError(url, ErrorText(GetLastError())));

  Call& call = *new Call;
  call.ca = secure && ca_ ? ca_.get() : nullptr;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&call);
  WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS |
                   WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  if (call.ca) {
    // The private authority is checked in the callback instead.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }

  enum class End {
    kDone, kCancelled, kHeaderTimeout, kConnectTimeout, kStalled, kFailed, kUntrusted
  };
  End end = End::kDone;
  DWORD error = 0;
  auto connect_deadline = Clock::now() + options_.connect_timeout;
  const auto header_timeout = options_.response_header_timeout;
  std::unique_lock lock(call.mu);
  // Waits until `ready` holds, or the request failed, was cancelled or ran
  // out of time. The header limit applies while `headers` is set.
  auto wait = [&](auto ready, bool headers) -> bool {
    // Time spent in our own body handler (a speed limit) does not count as
    // the server's silence.
    const auto wait_start = Clock::now();
    for (;;) {
      if (call.cancelled) {
        end = End::kCancelled;
        return false;
      }
      if (call.untrusted) {
        end = End::kUntrusted;
        return false;
      }
      if (call.failed) {
        end = End::kFailed;
        error = call.error;
        return false;
      }
      if (ready()) return true;
      auto now = Clock::now();
      auto until = now + std::chrono::seconds(1);
      if (!call.connected) {
        if (now >= connect_deadline) {
          end = End::kConnectTimeout;
          return false;
        }
        until = std::min(until, connect_deadline);
      }
      if (call.connected) {
        // Once connected, a transfer that receives nothing for the stall
        // limit fails, as with the other client.
        const auto stall_at = std::max(call.last_byte, wait_start) + options_.stall_timeout;
        if (now >= stall_at) {
          end = End::kStalled;
          return false;
        }
        until = std::min(until, stall_at);
      }
      if (headers && call.request_sent) {
        auto deadline = call.sent_at + header_timeout;
        if (now >= deadline) {
          end = End::kHeaderTimeout;
          return false;
        }
        until = std::min(until, deadline);
      }
      call.cv.wait_until(lock, until);
    }
  };

  ResponseHead response;
  bool has_location = false;
  std::string location;
  int64_t received = 0;
  bool is_final = false;
  bool redirect_abandoned = false;
  std::optional<Error> handler_error;
  std::optional<Error> body_error;
  {
    std::stop_callback wake(stop, [&call] {
      {
        std::lock_guard l(call.mu);
        call.cancelled = true;
      }
      call.cv.notify_all();
    });
    bool ok = true;
    // The one header of ours, for a range request.
    const std::wstring range =
        from >= 0 ? L"Range: bytes=" + std::to_wstring(from) + L"-" : std::wstring();
    lock.unlock();
    if (!WinHttpSendRequest(request, range.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : range.c_str(),
                            static_cast<DWORD>(range.size()), WINHTTP_NO_REQUEST_DATA,
                            0, 0, context)) {
      error = GetLastError();
      end = End::kFailed;
      ok = false;
    }
    lock.lock();
    ok = ok && wait([&] { return call.send_complete; }, true);
    DWORD code = 0;
    // The response head; an interim answer (1xx) is skipped and the wait
    // for the real one goes on afresh.
    while (ok) {
      call.headers_available = false;
      lock.unlock();
      bool started = WinHttpReceiveResponse(request, nullptr);
      DWORD e = GetLastError();
      lock.lock();
      if (!started) {
        error = e;
        end = End::kFailed;
        ok = false;
        break;
      }
      ok = wait([&] { return call.headers_available; }, true);
      if (!ok) break;
      DWORD size = sizeof code;
      WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
      if (code < 100 || code >= 200 || code == 101) break;
      call.sent_at = Clock::now();
    }
    if (ok) {
      lock.unlock();
      response.status = static_cast<int>(code);
      std::string reason =
          std::string(common::TrimSpace(QueryHeader(request, WINHTTP_QUERY_STATUS_TEXT).value_or("")));
      response.status_text = std::to_string(code);
      // HTTP/2 carries no reason phrase; give the standard one, as the
      // status text is shown to people.
      if (reason.empty()) reason = common::StatusText(response.status);
      if (!reason.empty()) response.status_text += " " + reason;
      if (auto len = QueryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
        std::string v(common::TrimSpace(*len));
        char* endp = nullptr;
        long long n = strtoll(v.c_str(), &endp, 10);
        if (!v.empty() && endp && *endp == '\0' && n >= 0) response.content_length = n;
      }
      if (auto cr = QueryHeader(request, WINHTTP_QUERY_CONTENT_RANGE)) {
        ReadContentRange(common::TrimSpace(*cr), &response);
      }
      if (auto loc = QueryHeader(request, WINHTTP_QUERY_LOCATION)) {
        location = std::string(common::TrimSpace(*loc));
        has_location = !location.empty();
      }
      is_final = !(IsRedirectStatus(response.status) && has_location);
      if (is_final && head) {
        Status s = head(response);
        if (!s) handler_error = s.error();
      }
      lock.lock();
      ok = !handler_error;
    }
    // The body: delivered for the final answer, read and dropped for a
    // redirect (up to a limit) so that the connection can be reused.
    std::vector<char>& buffer = call.buffer;
    size_t redirect_body = 0;
    while (ok) {
      // First ask how much has arrived, then read that much: a read of a
      // whole buffer may wait until the buffer is full.
      call.data_available = false;
      lock.unlock();
      bool started = WinHttpQueryDataAvailable(request, nullptr);
      DWORD e = GetLastError();
      lock.lock();
      if (!started) {
        error = e;
        end = End::kFailed;
        break;
      }
      if (!wait([&] { return call.data_available; }, false)) break;
      DWORD want = std::min<DWORD>(std::max<DWORD>(call.available, 1), kBufferSize);
      call.read_complete = false;
      lock.unlock();
      started = WinHttpReadData(request, buffer.data(), want, nullptr);
      e = GetLastError();
      lock.lock();
      if (!started) {
        error = e;
        end = End::kFailed;
        break;
      }
      if (!wait([&] { return call.read_complete; }, false)) break;
      DWORD n = call.read_bytes;
      if (n == 0) {
        if (response.content_length >= 0 && received < response.content_length) {
          body_error = UrlError(url, "unexpected EOF (" + std::to_string(received) + " of " +
                                         std::to_string(response.content_length) +
                                         " bytes received)");
        }
        break;
      }
      // Bytes beyond the announced length are not part of the body (some
      // WinHTTP versions pass on what a server sends after it).
      if (response.content_length >= 0) {
        n = static_cast<DWORD>(
            std::min<int64_t>(n, std::max<int64_t>(0, response.content_length - received)));
        if (n == 0) continue;
      }
      received += n;
      if (!is_final) {
        redirect_body += n;
        if (redirect_body > kMaxRedirectBody) {
          redirect_abandoned = true;
          break;
        }
        continue;
      }
      if (body) {
        lock.unlock();
        Status s = body(std::string_view(buffer.data(), n));
        lock.lock();
        if (!s) {
          handler_error = s.error();
          break;
        }
      }
    }
    // Closing the handle ends an unfinished transfer and closes its
    // connection; a finished one leaves its connection to the session. An
    // operation still pending (cancelled, timed out) is not waited for,
    // and the session it runs on is not used again.
    bool pending = end == End::kCancelled || end == End::kHeaderTimeout ||
                   end == End::kConnectTimeout || end == End::kStalled ||
                   end == End::kUntrusted;
    lock.unlock();
    if (!call.close_claimed.exchange(true)) WinHttpCloseHandle(request);
    lock.lock();
    if (pending) {
      t.broken = true;
    } else {
      call.cv.wait(lock, [&] { return call.closed; });
    }
  }
  lock.unlock();
  bool connected = call.connected, request_sent = call.request_sent;
  call.Release();
  if (end == End::kDone && !handler_error && !body_error) t.used = true;

  switch (end) {
    case End::kCancelled:
      return common::Fail(Error::Cancelled());
    case End::kHeaderTimeout:
      return common::Fail(UrlError(url, "timeout awaiting response headers"));
    case End::kStalled: {
      const auto ms = options_.stall_timeout.count();
      return common::Fail(UrlError(
          url, "the transfer stalled: nothing received for " +
                   (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms")));
    }
    case End::kConnectTimeout:
      return common::Fail(UrlError(url, "cannot connect: timed out after " +
                                            std::to_string(options_.connect_timeout.count()) +
                                            " ms"));
    case End::kUntrusted:
      return common::Fail(UrlError(url, "the server's certificate is not signed by the "
                                        "authority in " +
                                            options_.ca_file));
    case End::kFailed:
      if (error == ERROR_WINHTTP_OPERATION_CANCELLED && stop.stop_requested()) {
        return common::Fail(Error::Cancelled());
      }
      if (response.status == 0 && t.used &&
          (error == ERROR_WINHTTP_CONNECTION_ERROR ||
           error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE)) {
        // The connection this session kept alive died with the request on
        // it: the server had closed it. A GET is safe to send again.
        *retry = true;
      }
      if (response.status != 0) {
        return common::Fail(UrlError(url, "unexpected EOF (" + ErrorText(error) + ")"));
      }
      if (error == ERROR_WINHTTP_TIMEOUT && !connected) {
        return common::Fail(UrlError(url, "cannot connect: timed out after " +
                                              std::to_string(options_.connect_timeout.count()) +
                                              " ms"));
      }
      if (error == ERROR_WINHTTP_TIMEOUT && request_sent) {
        return common::Fail(UrlError(url, "timeout awaiting response headers"));
      }
      return common::Fail(UrlError(url, ErrorText(error)));
    case End::kDone:
      break;
  }
  if (handler_error) return common::Fail(*handler_error);
  if (body_error && !(redirect_abandoned || !is_final)) return common::Fail(*body_error);
  if (!is_final) *redirect_to = ResolveReference(url, location);
  return common::Ok();
}

Status WinHttpClient::Run(std::stop_token stop, const std::string& url, int64_t from,
                          const HeadHandler& head, const BodyHandler& body) {
  if (stop.stop_requested()) return common::Fail(Error::Cancelled());
  UrlParts parts;
  if (!SplitUrl(url, &parts)) return common::Fail(UrlError(url, "not an absolute URL"));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return common::Fail(
        UrlError(url, "unsupported protocol scheme " + common::Quote(parts.scheme)));
  }
  std::unique_ptr<Transfer> t = Acquire();
  std::string current = url;
  Status result;
  bool retried = false;
  for (int redirects = 0;;) {
    std::string next;
    bool retry = false;
    result = RunHop(stop, *t, current, from, head, body, &next, &retry);
    if (!result && retry && !retried) {
      retried = true;
      continue;
    }
    if (!result || next.empty()) break;
    if (redirects >= options_.max_redirects) {
      result = common::Fail(
          UrlError(next, "stopped after " + std::to_string(options_.max_redirects) + " redirects"));
      break;
    }
    ++redirects;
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
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace net
