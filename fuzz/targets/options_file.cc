// The game's options file ("ClientOpt.txt"): Read, then Write, then Read.
// The input's first line holds the values the settings dialog saves, as
// words "KEY=NUMBER"; the rest is the file as found on disk. Properties:
//   - Read of any file succeeds;
//   - a save that Validate refuses fails and leaves the file's bytes alone;
//   - after a save, Read gives every table option its saved value (an
//     on/off value other than 0 as 1) or else its value before, and every
//     other key its value before;
//   - saving again with nothing given writes the same bytes.
#include <charconv>

#include "common/files.h"
#include "gameopt/gameopt.h"
#include "support.h"

namespace {

gameopt::Values Given(std::string_view line) {
  gameopt::Values out;
  size_t i = 0;
  while (i < line.size()) {
    size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    std::string_view word = line.substr(i, end - i);
    i = end + 1;
    size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    int64_t v = 0;
    std::string_view num = word.substr(eq + 1);
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || p != num.data() + num.size()) continue;
    out[std::string(word.substr(0, eq))] = v;
  }
  return out;
}

std::string Bytes(const std::filesystem::path& p) {
  auto r = common::ReadFile(p);
  if (!r) fuzz::Fail("cannot read the options file back", r.error().text());
  return *r;
}

std::string Show(const gameopt::Values& v) {
  std::string s;
  for (const auto& [k, n] : v) s += k + "=" + std::to_string(n) + " ";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file = fuzz::ScratchDir() / "ClientOpt.txt";
  auto [line, content] = fuzz::SplitOnce(fuzz::Text(data, size), "\n");
  const gameopt::Values given = Given(line);

  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(gameopt::TempPath(file), ec);
  if (auto st = common::WriteFile(file, content); !st) fuzz::Fail("cannot write", st.error().text());

  auto before = gameopt::Read(file);
  fuzz::Check(before.has_value(), "Read fails on a file that exists", content);

  auto saved = gameopt::Write(file, given);
  if (!gameopt::Validate(given)) {
    fuzz::Check(!saved.has_value(), "Write accepts values Validate refuses", Show(given));
    fuzz::Check(Bytes(file) == content, "a refused save changed the file", content, Bytes(file));
    return 0;
  }
  fuzz::Check(saved.has_value(), "Write fails", Show(given), saved ? "" : saved.error().text());

  gameopt::Values want;
  for (const auto& [k, v] : *before) {
    if (gameopt::Find(k) == nullptr) want[k] = v;
  }
  for (const gameopt::Option& o : gameopt::Options()) {
    auto g = given.find(o.Key);
    int64_t v = g != given.end() ? g->second : before->at(o.Key);
    if (g != given.end() && o.IsOnOff() && v != 0) v = 1;
    want[o.Key] = v;
  }
  auto after = gameopt::Read(file);
  fuzz::Check(after.has_value(), "Read fails after a save");
  fuzz::Check(*after == want, "Read after Write gives other values", Show(want), Show(*after));

  const std::string written = Bytes(file);
  auto resaved = gameopt::Write(file, {});
  fuzz::Check(resaved.has_value(), "a second save fails");
  fuzz::Check(Bytes(file) == written, "a second save with nothing given changed the file",
              written, Bytes(file));
  return 0;
}
