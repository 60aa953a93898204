// What the package's own files share and callers do not use.
#pragma once

namespace crypto::internal {

// Initialises libgcrypt once, from whichever thread gets there first; every
// function that calls libgcrypt calls this first.
void InitGcrypt();

}  // namespace crypto::internal
