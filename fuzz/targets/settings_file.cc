// The install folder's settings file (".quillfen/settings.json") as the speed
// limit is loaded from it and saved into it. Whatever the bytes: the limit
// loaded is the file's "limitRate" when that is a positive integer, else 0;
// a save (of a value taken from the input's first byte) writes a file from
// which that value loads again, and keeps every other key of an object with
// its value.
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "support.h"
#include "update/paths.h"
#include "update/speed_setting.h"

namespace {

nlohmann::json Parse(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

int64_t Expected(const nlohmann::json& j) {
  if (j.is_discarded() || !j.is_object() || j.count("limitRate") != 1) return 0;
  const auto& v = j["limitRate"];
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u <= uint64_t(INT64_MAX) ? int64_t(u) : 0;
  }
  if (v.is_number_integer()) return v.get<int64_t>() > 0 ? v.get<int64_t>() : 0;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = fuzz::ScratchDir() / "install";
    std::filesystem::create_directories(update::DataDir(d));
    return d;
  }();
  // A file larger than the programs ever write is read as no setting at
  // all; the properties below are about files of the size they write.
  if (size > 64 * 1024) return 0;
  const std::string_view text = fuzz::Text(data, size);
  const auto file = update::DataDir(dir) / "settings.json";
  if (auto st = common::WriteFile(file, text); !st) fuzz::Fail("cannot write", st.error().text());
  const nlohmann::json before = Parse(text);

  const int64_t got = update::LoadSpeedLimit(dir);
  fuzz::Check(got == Expected(before),
              "loaded " + std::to_string(got) + ", expected " + std::to_string(Expected(before)),
              text);

  // The value saved: from the first byte, 0 (none), a negative one (none)
  // or a rate.
  const int64_t rates[] = {0, -5, 131072, 1048576, 20000000, INT64_MAX};
  const int64_t rate = size > 0 ? rates[data[0] % 6] : 0;
  if (auto st = update::SaveSpeedLimit(dir, rate); !st) {
    fuzz::Fail("SaveSpeedLimit failed", st.error().text());
  }
  const int64_t back = update::LoadSpeedLimit(dir);
  fuzz::Check(back == (rate > 0 ? rate : 0),
              "saved " + std::to_string(rate) + ", loaded " + std::to_string(back), text);
  auto saved = common::ReadFile(file);
  if (!saved) fuzz::Fail("the saved file does not read", saved.error().text());
  const nlohmann::json after = Parse(*saved);
  fuzz::Check(after.is_object(), "the saved file is not a JSON object", text, *saved);
  if (before.is_object()) {
    for (auto it = before.begin(); it != before.end(); ++it) {
      if (it.key() == "limitRate") continue;
      fuzz::Check(after.contains(it.key()) && after[it.key()] == it.value(),
                  "a key was lost or changed by the save: " + it.key(), text, *saved);
    }
  }
  return 0;
}
