// Placeholder until the command is built.
#include <cstdio>

#include "tools/commands.h"

namespace tool {
int Update(const Args&) {
  std::fputs("quillfen-tool: this command is not built yet\n", stderr);
  return kExitFailure;
}
}  // namespace tool
