// The local state file "state.json": what each file of the game folder looked
// like when the launcher last verified or wrote it. LoadState never fails (a
// missing or damaged file only costs hashing at the next check); EncodeState
// writes the one fixed layout; Save and MarkPatched are the run's only ways
// of changing the file.
//
// Decoding: keys are matched exactly first and otherwise without regard to
// ASCII letter case, and a JSON null leaves a field at its zero value. A
// document that is well formed but holds values of the wrong type is used as
// far as it decodes, record by record: a record with any wrong-typed field
// ("s" as text, "t" with a fraction, "m" as a number, ...) is dropped whole,
// so that a half-read record can neither vouch for a file nor make it
// removable; a wrong-typed "version" reads as empty and a "files" that is not
// an object as an empty map.
//
// Threads: these functions run on the update run's task while no worker is
// active and take no lock; the workers of Check and Apply guard the map with
// their own lock.
#include "update/state.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/files.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "update/paths.h"

namespace update {

using common::Fail;
using common::Ok;
using json = nlohmann::json;

namespace {

// The member of `obj` named `key`: the exact name, else the last one that
// matches without regard to ASCII case, else nullptr.
const json* Member(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  const json* found = nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (common::EqualFoldAscii(i.key(), key)) found = &*i;
  }
  return found;
}

bool DecodeInt(const json* v, int64_t& out) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool DecodeString(const json* v, std::string& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool DecodeBool(const json* v, bool& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool DecodeRecord(const json& v, FileState& r) {
  if (v.is_null()) return true;  // a null record is a zero record
  if (!v.is_object()) return false;
  return DecodeInt(Member(v, "s"), r.Size) && DecodeInt(Member(v, "t"), r.ModTime) &&
         DecodeString(Member(v, "h"), r.SHA256) && DecodeString(Member(v, "m"), r.Mode) &&
         DecodeBool(Member(v, "p"), r.Patched);
}

}  // namespace

State LoadState(const std::filesystem::path& dir) {
  State st;
  auto text = common::ReadFile(DataDir(dir) / "state.json");
  if (!text) return st;
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return st;

  if (!DecodeString(Member(doc, "version"), st.Version)) st.Version.clear();
  const json* files = Member(doc, "files");
  if (files == nullptr || !files->is_object()) return st;
  for (auto it = files->begin(); it != files->end(); ++it) {
    FileState r;
    if (DecodeRecord(*it, r)) st.Files[it.key()] = std::move(r);
  }
  return st;
}

std::string EncodeState(const State& s) {
  std::string out;
  out.reserve(64 + s.Files.size() * 120);
  out += "{\"version\":";
  common::AppendJSONString(out, s.Version);
  out += ",\"files\":{";
  bool first = true;
  // std::map orders its keys by unsigned byte value, the order the file needs.
  for (const auto& [path, r] : s.Files) {
    if (!first) out += ',';
    first = false;
    common::AppendJSONString(out, path);
    out += ":{\"s\":";
    out += std::to_string(r.Size);
    out += ",\"t\":";
    out += std::to_string(r.ModTime);
    out += ",\"h\":";
    common::AppendJSONString(out, r.SHA256);
    if (!r.Mode.empty()) {
      out += ",\"m\":";
      common::AppendJSONString(out, r.Mode);
    }
    if (r.Patched) out += ",\"p\":true";
    out += '}';
  }
  out += "}}";
  return out;
}

Status State::Save(const std::filesystem::path& dir) const {
  const std::string data = EncodeState(*this);
  const std::filesystem::path folder = DataDir(dir);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(common::PathError("mkdir", folder, ec));
  return common::WriteFileAtomic(folder / "state.json", data, common::Sync::kNone);
}

Status State::MarkPatched(const std::filesystem::path& dir, const manifest::File& e) {
  auto info = common::Stat(JoinRelease(dir, e.Path));
  if (!info) return Fail(info.error());
  FileState r;
  r.Size = info->size;
  r.ModTime = info->mtime_ns;
  r.SHA256 = e.SHA256;
  r.Mode = e.Mode;
  r.Patched = true;
  Files[e.Path] = std::move(r);
  return Ok();
}

}  // namespace update
