// The messages between the Windows tests (under Wine) and the Linux test
// host (tests/wine/host), which runs the test servers for them: our
// FaultServer, nginx and tinyproxy, and the odd Linux command.
//
// A client opens one TCP connection to the host on 127.0.0.1 per server it
// starts; the server lives as long as that connection. Each message is a
// 4-byte big-endian length followed by that many bytes of CBOR: a request
// {"op": NAME, ...arguments} and its answer {...results} or
// {"failure": TEXT}. Byte strings that need not be UTF-8 (bodies) are CBOR
// byte strings. The fault rule's fields travel under their own names, with
// durations in milliseconds.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/fault_server.h"

namespace testsupport::host {

using Json = nlohmann::json;

// The most a message may hold: bodies of test files are a few MiB.
constexpr uint32_t kMaxMessage = 256u << 20;

inline Json Bytes(std::string_view s) {
  return Json::binary(std::vector<std::uint8_t>(s.begin(), s.end()));
}
inline std::string BytesOf(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  const auto& b = j.get_binary();
  return std::string(b.begin(), b.end());
}

inline Json OptionalInt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
inline std::optional<int64_t> IntOf(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<int64_t>();
}

inline Json Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json a = Json::array();
  for (const auto& [k, v] : pairs) a.push_back(Json::array({k, v}));
  return a;
}
inline std::vector<std::pair<std::string, std::string>> PairsOf(const Json& j) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : j) out.emplace_back(p.at(0).get<std::string>(), p.at(1).get<std::string>());
  return out;
}

inline Json FaultToJson(const Fault& f) {
  return Json{
      {"times", f.times},
      {"status", f.status},
      {"reason", f.reason},
      {"body", Bytes(f.body)},
      {"location", f.location},
      {"headers", Pairs(f.headers)},
      {"stall_before_headers", f.stall_before_headers.count()},
      {"stall_after", OptionalInt(f.stall_after)},
      {"stall_body", f.stall_body.count()},
      {"stall_until_released", f.stall_until_released},
      {"cut_after", OptionalInt(f.cut_after)},
      {"extra_body", Bytes(f.extra_body)},
      {"content_length", OptionalInt(f.content_length)},
      {"close_delimited", f.close_delimited},
      {"chunked", f.chunked},
      {"bytes_per_second", f.bytes_per_second},
      {"drop", f.drop},
      {"close_silently", f.close_silently},
      {"interim", Bytes(f.interim)},
  };
}

inline Fault FaultFromJson(const Json& j) {
  Fault f;
  f.times = j.at("times").get<int>();
  f.status = j.at("status").get<int>();
  f.reason = j.at("reason").get<std::string>();
  f.body = BytesOf(j.at("body"));
  f.location = j.at("location").get<std::string>();
  f.headers = PairsOf(j.at("headers"));
  f.stall_before_headers = std::chrono::milliseconds(j.at("stall_before_headers").get<int64_t>());
  f.stall_after = IntOf(j.at("stall_after"));
  f.stall_body = std::chrono::milliseconds(j.at("stall_body").get<int64_t>());
  f.stall_until_released = j.at("stall_until_released").get<bool>();
  f.cut_after = IntOf(j.at("cut_after"));
  f.extra_body = BytesOf(j.at("extra_body"));
  f.content_length = IntOf(j.at("content_length"));
  f.close_delimited = j.at("close_delimited").get<bool>();
  f.chunked = j.at("chunked").get<bool>();
  f.bytes_per_second = j.at("bytes_per_second").get<int64_t>();
  f.drop = j.at("drop").get<bool>();
  f.close_silently = j.at("close_silently").get<bool>();
  f.interim = BytesOf(j.at("interim"));
  return f;
}

inline Json RequestToJson(const RecordedRequest& r) {
  return Json{{"method", r.method},   {"target", r.target},
              {"path", r.path},       {"version", r.version},
              {"headers", Pairs(r.headers)}, {"connection", r.connection}};
}

inline RecordedRequest RequestFromJson(const Json& j) {
  RecordedRequest r;
  r.method = j.at("method").get<std::string>();
  r.target = j.at("target").get<std::string>();
  r.path = j.at("path").get<std::string>();
  r.version = j.at("version").get<std::string>();
  r.headers = PairsOf(j.at("headers"));
  r.connection = j.at("connection").get<int>();
  return r;
}

// The 4-byte length in front of a message.
inline std::string Frame(const Json& message) {
  std::vector<std::uint8_t> cbor = Json::to_cbor(message);
  uint32_t n = static_cast<uint32_t>(cbor.size());
  std::string out;
  out.reserve(4 + cbor.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(cbor.begin(), cbor.end());
  return out;
}
inline uint32_t FrameLength(const unsigned char* four) {
  return (uint32_t{four[0]} << 24) | (uint32_t{four[1]} << 16) | (uint32_t{four[2]} << 8) |
         uint32_t{four[3]};
}

}  // namespace testsupport::host
