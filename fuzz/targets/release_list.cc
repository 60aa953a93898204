// The release list as the launcher reads it: the fuzzer's bytes are the
// uncompressed JSON document, signed here with a fixed key so that Parse
// gets past the signature to the decoder and Validate. Whatever Parse
// accepts must survive the publisher's writer: Encode, then Parse, gives
// the same entries, and encoding those again gives the same bytes.
#include "release_common.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json = fuzz::Text(data, size);
  auto m = manifest::Parse(json, fuzz::SignatureHex(json) + "\n", fuzz::ReleaseKey());
  if (!m) return 0;

  const std::string written = manifest::Encode(*m);
  auto back = manifest::Parse(written, fuzz::SignatureHex(written), fuzz::ReleaseKey());
  fuzz::Check(back.has_value(), "Parse refuses what Encode wrote", written,
              back ? "" : back.error().text());
  fuzz::Check(fuzz::SameList(*m, *back), "Encode then Parse changed the release list", json,
              written);
  fuzz::Check(manifest::Encode(*back) == written, "Encode is not stable", written,
              manifest::Encode(*back));
  return 0;
}
