// The fault matrix's program: before GoogleTest starts any thread, it moves
// into a mount namespace of its own, so that the rows can mount small and
// read-only file systems that nobody else on the machine sees and that
// vanish with the program. Where the machine forbids it, the rows that need
// mounts skip with the reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testsupport/mounts.h"

int main(int argc, char** argv) {
  std::string why;
  if (!testsupport::EnterPrivateMountNamespace(&why)) {
    std::fprintf(stderr, "fault matrix: no private mounts (%s); rows that mount will skip\n",
                 why.c_str());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
