// Option parsing and output conventions of the release commands.
#include "tools/tool_cli.h"

#include <cstdio>
#include <thread>

#include "common/quote.h"
#include "common/strings.h"

namespace tool {

// Repeated options give their last value, and a flag that was given yields an empty string, not
// nullopt.
std::optional<std::string> ParsedArgs::Get(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

// The empty list is static so that the returned reference stays valid for an absent name;
// otherwise it points into `options` and lives only as long as this object.
const std::vector<std::string>& ParsedArgs::All(const std::string& name) const {
  static const std::vector<std::string> kNone;
  auto it = options.find(name);
  return it == options.end() ? kNone : it->second;
}

std::expected<ParsedArgs, std::string> ParseArgs(const CommandSpec& command, const Args& args) {
  ParsedArgs out;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The size test makes an empty string and a lone "-" positional, and keeps a[1] below in
    // range.
    if (options_done || a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    // Parsing goes on after a help request, so a bad option elsewhere still gives a usage error.
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    if (a[1] != '-') return std::unexpected("unknown option " + a);
    std::string name = a.substr(2);
    std::optional<std::string> value;
    // Only the first '=' splits: "--key=a=b" gives name "key" and value "a=b". "--key=" gives an
    // empty value, which still counts as given.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec* opt = nullptr;
    for (const OptionSpec& o : command.options) {
      if (o.name == name) opt = &o;
    }
    if (opt == nullptr) return std::unexpected("unknown option --" + name);
    if (opt->takes_value) {
      if (!value) {
        if (i + 1 >= args.size()) return std::unexpected("option --" + name + " needs a value");
        // The next argument is taken as it is, even when it begins with '-', and ++i keeps the
        // loop from parsing it again.
        value = args[++i];
      }
    } else if (value) {
      return std::unexpected("option --" + name + " takes no value");
    }
    auto& slot = out.options[name];
    // A flag stores "" too, so a non-empty slot means the option was seen before.
    if (!slot.empty() && !opt->repeatable) {
      return std::unexpected("option --" + name + " is given more than once");
    }
    slot.push_back(value.value_or(""));
  }
  // Must come before the count checks, so that help works without the required arguments.
  if (out.help) return out;
  if (out.positional.size() < command.min_positional) {
    size_t n = out.positional.size();
    // The number given is also the index of the first missing name: serve with no arguments has n
    // = 0 and reports RELEASE_DIR.
    if (n < command.positional_names.size()) {
      return std::unexpected("missing argument " + command.positional_names[n]);
    }
    return std::unexpected(std::string("missing arguments"));
  }
  if (out.positional.size() > command.max_positional) {
    return std::unexpected("unexpected argument " + out.positional[command.max_positional]);
  }
  return out;
}

int UsageError(const CommandSpec& command, const std::string& message) {
  std::fprintf(stderr, "quillfen-tool: %s\n\n%s", message.c_str(), command.usage);
  return kExitUsage;
}

int KeyError(const CommandSpec& command, const std::string& option, const std::string& value,
             const common::Error& why) {
  return UsageError(command, "--" + option + " " + Shown(value) + ": " + why.text());
}

std::string Count(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

int PrintHelp(const CommandSpec& command) {
  std::fputs(command.usage, stdout);
  return kExitOk;
}

int Failure(const common::Error& error) {
  std::fprintf(stderr, "quillfen-tool: %s\n", error.text().c_str());
  return kExitFailure;
}

std::optional<int> ParseJobs(const ParsedArgs& parsed) {
  std::optional<std::string> v = parsed.Get("jobs");
  if (!v) {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is not known.
    return n == 0 ? 1 : static_cast<int>(n > 1024 ? 1024 : n);
  }
  // Four digits at most keep n within 9999, so the sum below cannot overflow; "0008" passes as 8.
  if (v->empty() || v->size() > 4) return std::nullopt;
  int n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 1024) return std::nullopt;
  return n;
}

std::string Shown(std::string_view s) {
  std::string q = common::Quote(s);
  // Two extra characters around an unchanged `s` mean that quoting escaped nothing.
  if (q.size() == s.size() + 2 && q.compare(1, s.size(), s) == 0) return std::string(s);
  return q;
}

std::string HumanBytes(double bytes) {
  static const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  int u = 0;
  while (bytes >= 1000 && u < 4) {
    bytes /= 1000;
    ++u;
  }
  if (u == 0) return common::Printf("%.0f B", bytes);
  return common::Printf("%.1f %s", bytes, kUnits[u]);
}

}  // namespace tool
