// GunzipWhole where the build has no decoder for whole buffers: every
// object is read with GzipReader (see gzip.h).
#include "common/gzip.h"

namespace common {

bool HaveWholeGunzip() { return false; }

WholeGzipResult GunzipWhole(std::string_view, char*, size_t) { return {}; }

}  // namespace common
