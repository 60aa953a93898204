// Linux backend of removal.h: /bin/sh -c 'sleep 2; rm -rf -- "$1"' sh FOLDER,
// started detached (process.h) in $TMPDIR, else /tmp (or / when that
// folder cannot be entered).
//
// Threads: runs to completion on the calling thread.
#include <cstdlib>
#include <string>

#include "winx/process.h"
#include "winx/removal.h"
#include "winx/shell_quote.h"

namespace winx {

common::Status StartRemoval(const std::string& folder) {
  auto argv = PosixRemovalCommand(folder);
  if (!argv) return common::Fail(argv.error());
  std::string temp = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && t[0] == '/') temp = t;
  const std::string program = argv->front();
  argv->erase(argv->begin());
  // A TMPDIR that is not a folder must not keep the folder in place.
  if (auto started = Start(program, *argv, temp)) return started;
  return Start(program, *argv, "/");
}

}  // namespace winx
