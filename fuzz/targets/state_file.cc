// The state file ("state.json") as LoadState reads it from an install
// folder. LoadState never fails, and what it gives must survive a save:
// EncodeState, then LoadState, gives the same version and records, and
// encoding those again gives the same bytes.
#include "common/files.h"
#include "support.h"
#include "update/paths.h"
#include "update/state.h"

namespace {

void Put(const std::filesystem::path& dir, std::string_view bytes) {
  const auto file = update::DataDir(dir) / "state.json";
  auto st = common::WriteFile(file, bytes);
  if (!st) fuzz::Fail("cannot write the state file", st.error().text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = fuzz::ScratchDir() / "install";
    std::filesystem::create_directories(update::DataDir(d));
    return d;
  }();
  Put(dir, fuzz::Text(data, size));
  const update::State first = update::LoadState(dir);

  const std::string saved = update::EncodeState(first);
  Put(dir, saved);
  const update::State again = update::LoadState(dir);
  fuzz::Check(again.Version == first.Version && again.Files == first.Files,
              "the state changed through a save and a load", fuzz::Text(data, size), saved);
  fuzz::Check(update::EncodeState(again) == saved, "EncodeState is not stable", saved,
              update::EncodeState(again));
  return 0;
}
