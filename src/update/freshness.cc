// Rollback and freeze protection; see freshness.h.
#include "update/freshness.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/files.h"
#include "common/strings.h"
#include "update/paths.h"

namespace update {

namespace {

constexpr char kSerialFile[] = "serial.json";

// The serial file's number, or -1 when it is missing or damaged.
int64_t SerialFromFile(const std::filesystem::path& data) {
  auto bytes = common::ReadFile(data / kSerialFile);
  if (!bytes) return -1;
  try {
    nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return -1;
    auto it = j.find("serial");
    if (it == j.end() || !it->is_number_integer()) return -1;
    const int64_t v = it->get<int64_t>();
    return v >= 0 ? v : -1;
  } catch (const std::exception&) {
    return -1;  // damaged: the copy of the list stands in
  }
}

}  // namespace

int64_t RememberedSerial(const std::filesystem::path& dir, std::string_view public_key) {
  const std::filesystem::path data = DataDir(dir);
  const int64_t from_file = SerialFromFile(data);
  if (from_file >= 0) return from_file;
  // The copy of the last accepted list stands in for a lost serial file.
  auto json = common::ReadFile(data / "manifest.json");
  auto sig = common::ReadFile(data / "manifest.sig");
  if (!json || !sig) return 0;
  auto m = manifest::Parse(*json, *sig, public_key);
  return m ? m->Serial : 0;
}

common::Status RememberSerial(const std::filesystem::path& dir, int64_t serial,
                              int64_t remembered) {
  const std::filesystem::path data = DataDir(dir);
  serial = std::max(serial, remembered);
  // Also rewritten when the file was lost or damaged and the copy of the
  // list stood in for it.
  if (serial == 0 || SerialFromFile(data) == serial) return common::Ok();
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) return common::Fail(common::PathError("mkdir", data, ec));
  return common::WriteFileAtomic(data / kSerialFile,
                                 "{\"serial\":" + std::to_string(serial) + "}\n",
                                 common::Sync::kToDisk);
}

common::Status JudgeFreshness(const manifest::Manifest& m, int64_t remembered, int64_t now) {
  if (m.Serial < remembered) {
    return common::Fail(common::Error(
        common::Printf("the release list has serial %lld, older than serial %lld already accepted "
                       "for this folder",
                       static_cast<long long>(m.Serial), static_cast<long long>(remembered)),
        kRolledBack));
  }
  if (!m.Expires.empty()) {
    // Validate has made sure the text reads.
    const int64_t expires = manifest::ParseExpires(m.Expires).value_or(0);
    if (now > expires) {
      return common::Fail(common::Error("the release list expired at " + m.Expires +
                                            "; the time here is " + manifest::FormatExpires(now),
                                        kExpired));
    }
  }
  return common::Ok();
}

int64_t UnixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace update
