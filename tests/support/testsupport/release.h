// Pieces of a signed release for tests that publish one without the
// publisher's tool: gzip streams, signature files, and the release list's
// three published forms made from one Manifest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "manifest/manifest.h"

namespace testsupport {

// `n` bytes that do not compress (xorshift from `seed`), the same for the
// same arguments: content whose gzip size stays close to its own.
std::string Noise(size_t n, uint32_t seed);

// gzip of `data` as one stream at the zlib compression `level`; a zlib
// failure is a test failure.
std::string Gzip(std::string_view data, int level = 6);

// The signature file of `json` under the Ed25519 private `seed`: 128
// lowercase hexadecimal digits and a line break, as the publisher writes it.
std::string SignatureFile(std::string_view seed, std::string_view json);

// A release list as published: manifest.json (manifest::Encode),
// manifest.sig and manifest.json.gz.
struct SignedList {
  std::string json;
  std::string sig;
  std::string gz;
};
SignedList SignList(const manifest::Manifest& m, std::string_view seed);

}  // namespace testsupport
