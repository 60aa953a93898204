// RandomBytes from the system's generator on Windows (BCryptGenRandom with
// the system-preferred algorithm), the source Windows itself documents for
// key material. libgcrypt's own Windows gatherer is not used: on every draw
// it reads the performance counters, the disks' statistics and every
// system information class (all handles of all processes among them), which
// costs time at each start, writes a note about "diskperf" to stderr, and
// makes Wine 8's wineserver crash when it meets a process that is just
// starting (whose handle table is still empty).
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "crypto/crypto.h"

namespace crypto {

common::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - done, ULONG_MAX));
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      char code[16];
      std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(status));
      return common::Fail(std::string("BCryptGenRandom failed: NTSTATUS 0x") + code);
    }
    done += chunk;
  }
  return out;
}

}  // namespace crypto
