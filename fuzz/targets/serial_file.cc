// The serial file (".quillfen/serial.json", {"serial":N}) as the update run
// reads it to learn the highest serial accepted for a folder. Whatever the
// bytes, the remembered serial is the file's number when the file is a JSON
// object whose "serial" is an integer of at least 0, and 0 otherwise (no
// copy of a release list stands in here); raising it then writes a file that
// reads back as the raised number, and never lowers it.
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "support.h"
#include "update/freshness.h"
#include "update/paths.h"

namespace {

// A plain reading of the rule above, independent of the reader's code.
int64_t Expected(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object() || j.count("serial") != 1) return 0;
  const auto& v = j["serial"];
  if (v.is_number_unsigned()) {
    return v.get<uint64_t>() <= uint64_t(INT64_MAX) ? int64_t(v.get<uint64_t>()) : 0;
  }
  if (v.is_number_integer()) return v.get<int64_t>() >= 0 ? v.get<int64_t>() : 0;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = fuzz::ScratchDir() / "install";
    std::filesystem::create_directories(update::DataDir(d));
    return d;
  }();
  const std::string_view text = fuzz::Text(data, size);
  const auto file = update::DataDir(dir) / "serial.json";
  if (auto st = common::WriteFile(file, text); !st) fuzz::Fail("cannot write", st.error().text());

  const int64_t got = update::RememberedSerial(dir, "no key: no copy of a list is read");
  const int64_t want = Expected(text);
  fuzz::Check(got == want,
              "remembered serial " + std::to_string(got) + ", expected " + std::to_string(want),
              text);

  // Raising it by one (or keeping it at the top) and reading it back.
  const int64_t raised = got < INT64_MAX ? got + 1 : got;
  if (auto st = update::RememberSerial(dir, raised, got); !st) {
    fuzz::Fail("RememberSerial failed", st.error().text());
  }
  const int64_t back = update::RememberedSerial(dir, "");
  fuzz::Check(back == raised,
              "raised to " + std::to_string(raised) + ", read back " + std::to_string(back), text);
  // A lower serial never lowers it.
  if (auto st = update::RememberSerial(dir, 0, back); !st) {
    fuzz::Fail("RememberSerial failed", st.error().text());
  }
  fuzz::Check(update::RememberedSerial(dir, "") == back, "a lower serial lowered it", text);
  return 0;
}
