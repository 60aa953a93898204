// The release list's decoder and Validate without the signature step, so
// that the fuzzer spends its time in the JSON rather than in Ed25519: a
// document that decodes is encoded again and must decode to the same
// record, with the same verdict from Validate.
#include "manifest/decode.h"
#include "release_common.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json = fuzz::Text(data, size);
  auto m = manifest::internal::Decode(json);
  if (!m) return 0;
  auto valid = m->Validate();

  const std::string written = manifest::Encode(*m);
  auto back = manifest::internal::Decode(written);
  fuzz::Check(back.has_value(), "Decode refuses what Encode wrote", written,
              back ? "" : back.error().text());
  fuzz::Check(fuzz::SameList(*m, *back), "Encode then Decode changed the release list", json,
              written);
  auto again = back->Validate();
  fuzz::Check(valid.has_value() == again.has_value() &&
                  (valid || valid.error().text() == again.error().text()),
              "Validate gives another verdict after the round trip",
              valid ? "ok" : valid.error().text(), again ? "ok" : again.error().text());
  return 0;
}
