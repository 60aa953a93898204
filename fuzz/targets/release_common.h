// The fixed signing key of the release-list targets and the comparison of
// two release lists field by field.
#pragma once

#include <string>
#include <string_view>

#include "common/strings.h"
#include "crypto/crypto.h"
#include "manifest/manifest.h"

namespace fuzz {

// A private seed used only here: the targets sign every input with it, so
// that the fuzzer's bytes get past the signature check to the decoder.
inline const std::string& ReleaseSeed() {
  static const std::string seed(32, '\x5a');
  return seed;
}

inline const std::string& ReleaseKey() {
  static const std::string key = crypto::Ed25519PublicKey(ReleaseSeed()).value();
  return key;
}

inline std::string SignatureHex(std::string_view json) {
  return common::HexEncode(crypto::Ed25519Sign(ReleaseSeed(), json).value());
}

inline bool SameFile(const manifest::File& a, const manifest::File& b) {
  return a.Path == b.Path && a.Size == b.Size && a.SHA256 == b.SHA256 && a.Gzip == b.Gzip &&
         a.Packed == b.Packed && a.Mode == b.Mode;
}

inline bool SameList(const manifest::Manifest& a, const manifest::Manifest& b) {
  if (a.Format != b.Format || a.Version != b.Version || a.Created != b.Created ||
      a.Notes != b.Notes || a.Game != b.Game || a.Dirs != b.Dirs ||
      a.Files.size() != b.Files.size() || a.launcher.has_value() != b.launcher.has_value()) {
    return false;
  }
  if (a.launcher) {
    const auto &x = *a.launcher, &y = *b.launcher;
    if (x.Version != y.Version || x.Size != y.Size || x.SHA256 != y.SHA256 || x.Gzip != y.Gzip ||
        x.Packed != y.Packed) {
      return false;
    }
  }
  for (size_t i = 0; i < a.Files.size(); ++i) {
    if (!SameFile(a.Files[i], b.Files[i])) return false;
  }
  return true;
}

}  // namespace fuzz
