// The parts of testsupport/fault_server.h that do not depend on where the
// server runs: the fault rule builders, header look-up and the addresses.
// Shared by the server itself (fault_server.cc) and by its handle in the
// Windows tests (host_client.cc).
#include <cctype>

#include "testsupport/fault_server.h"

namespace testsupport {

// ---- Fault builders ---------------------------------------------------------

Fault Fault::Status(int status, int times) {
  // A status other than 200 is answered with a short text line even if a file is stored at the
  // path, since Answer sends file bytes only with 200.
  Fault f;
  f.status = status;
  f.times = times;
  return f;
}
Fault Fault::Redirect(std::string location, int times, int status) {
  Fault f;
  f.status = status;
  f.location = std::move(location);
  f.times = times;
  return f;
}
// The announced length stays that of the full body: CutAfter(100) on 1000 stored bytes sends
// "Content-Length: 1000", then 100 bytes, then closes.
Fault Fault::CutAfter(int64_t bytes, int times) {
  Fault f;
  f.cut_after = bytes;
  f.times = times;
  return f;
}
Fault Fault::ExtraBytes(std::string extra, int times) {
  Fault f;
  f.extra_body = std::move(extra);
  f.times = times;
  return f;
}
Fault Fault::StallHeaders(std::chrono::milliseconds d, int times) {
  Fault f;
  f.stall_before_headers = d;
  f.times = times;
  return f;
}
Fault Fault::StallHeadersUntilReleased(int times) {
  Fault f;
  // stall_after stays unset here, which is how Answer knows to hold back the headers rather than
  // the body.
  f.stall_until_released = true;
  f.times = times;
  return f;
}
Fault Fault::StallBody(int64_t after_bytes, std::chrono::milliseconds d, int times) {
  Fault f;
  f.stall_after = after_bytes;
  f.stall_body = d;
  f.times = times;
  return f;
}
Fault Fault::StallBodyUntilReleased(int64_t after_bytes, int times) {
  Fault f;
  // Setting this, even to 0, moves the stall behind the headers.
  f.stall_after = after_bytes;
  f.stall_until_released = true;
  f.times = times;
  return f;
}
Fault Fault::Slow(int64_t bytes_per_second, int times) {
  Fault f;
  f.bytes_per_second = bytes_per_second;
  f.times = times;
  return f;
}
Fault Fault::Endless(std::string prefix, std::string pattern, int times) {
  Fault f;
  f.status = 200;
  // With an empty prefix, Answer starts with the stored file's bytes, or with its status text line
  // if there is no file.
  f.body = std::move(prefix);
  f.endless = true;
  f.endless_pattern = std::move(pattern);
  f.times = times;
  return f;
}

Fault Fault::Drop(int times) {
  Fault f;
  // A dropped request is still counted and recorded before its connection closes.
  f.drop = true;
  f.times = times;
  return f;
}

// Names match in any letter case and the first match wins. A header sent with no value gives an
// empty string, a missing one gives nullopt.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

// ---- Addresses --------------------------------------------------------------

std::string FaultServer::URL(std::string_view path) const { return URLWithHost(address_, path); }

// The path is appended as it stands, so it must bring its own leading slash. The port is the one
// the server was given when it started listening.
std::string FaultServer::URLWithHost(std::string_view host, std::string_view path) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

}  // namespace testsupport
