// The subcommands of quillfen-tool. Each takes the arguments after its own
// name and returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace tool {

using Args = std::vector<std::string>;

int Keygen(const Args& args);
int Publish(const Args& args);
int Verify(const Args& args);
int Update(const Args& args);
int LimitRate(const Args& args);
int Serve(const Args& args);

// Exit codes shared by the subcommands (documented in the README).
enum ExitCode {
  kExitOk = 0,
  kExitFailure = 1,  // the work failed (message on stderr)
  kExitUsage = 2,    // bad command line
};

}  // namespace tool
