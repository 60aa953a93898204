// Command-line plumbing shared by the release commands (keygen, publish,
// verify): option parsing with usage errors, the printing conventions for
// failures, and the --jobs value. Everything here runs on the main thread.
//
// Conventions: `--help` (or `-h`) prints the command's usage on stdout and
// exits 0; a usage error prints "quillfen-tool: what is wrong" and the
// usage on stderr and exits 2; a failure of the work prints
// "quillfen-tool: " and its error text on stderr and exits 1. Every line on
// stderr that reports a problem begins with "quillfen-tool: ".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tools/commands.h"

namespace tool {

struct OptionSpec {
  std::string name;  // without the leading "--"
  bool takes_value = true;
  bool repeatable = false;
};

struct CommandSpec {
  const char* name;   // "publish"
  const char* usage;  // full usage text, ending in a line feed
  std::vector<OptionSpec> options;
  size_t min_positional = 0;
  size_t max_positional = 0;
  // Names of the positional arguments, for "missing RELEASE_DIR".
  std::vector<std::string> positional_names = {};
};

struct ParsedArgs {
  bool help = false;
  std::vector<std::string> positional;
  // Option name -> values in command-line order (a flag stores "").
  std::map<std::string, std::vector<std::string>> options;

  bool Has(const std::string& name) const { return options.count(name) > 0; }
  // The last value of an option, or nullopt when it was not given.
  std::optional<std::string> Get(const std::string& name) const;
  const std::vector<std::string>& All(const std::string& name) const;
};

// Parses `args` against `command`. Options may come before, between or after
// the positional arguments, as "--name value" or "--name=value"; "--" ends
// the options. Returns the parsed arguments or the text of a usage error.
std::expected<ParsedArgs, std::string> ParseArgs(const CommandSpec& command, const Args& args);

// Prints the usage error and the usage text to stderr; returns kExitUsage.
int UsageError(const CommandSpec& command, const std::string& message);
// Prints the usage text to stdout; returns kExitOk.
int PrintHelp(const CommandSpec& command);
// Prints "quillfen-tool: " and the error's text on one line to stderr;
// returns kExitFailure.
int Failure(const common::Error& error);
// A key option (--key, --from) whose value gives no usable key: a usage
// error "--key VALUE: why", exit 2, the same in every command.
int KeyError(const CommandSpec& command, const std::string& option, const std::string& value,
             const common::Error& why);

// "1 file", "2 files": `n` and the noun in the number it needs.
std::string Count(long long n, const char* one, const char* many);

// The value of --jobs: a whole number from 1 to 1024; nullopt otherwise.
// Without the option, the number of cores.
std::optional<int> ParseJobs(const ParsedArgs& parsed);

// `s` as it is when every character prints, else Go-quoted, so that a
// summary stays one readable line.
std::string Shown(std::string_view s);

// Number formatting for summaries and progress: "1.5 MB" (decimal units).
std::string HumanBytes(double bytes);

}  // namespace tool
