// RandomBytes from libgcrypt's strong generator (the POSIX backend).
#include <gcrypt.h>

#include <string>

#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace crypto {

common::Result<std::string> RandomBytes(size_t n) {
  // libgcrypt's strong pool is seeded from the system's source (getrandom
  // on Linux) and cannot run dry; on a fatal failure of that source
  // libgcrypt ends the process rather than return weak bytes.
  internal::InitGcrypt();
  std::string out(n, '\0');
  if (n > 0) gcry_randomize(out.data(), n, GCRY_STRONG_RANDOM);
  return out;
}

}  // namespace crypto
