// quillfen-tool: the publisher's and operator's command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/commands.h"

namespace {

// Turns the first command-line word into a call of one command function and makes that function's
// return value the process's exit code. Requests for help or the version are answered here, before
// any command is looked up. Everything after the command word is passed on unparsed, so each
// command reads its own options and main needs no knowledge of them. A missing or unknown command
// ends with the usage text on standard error and the usage exit code.
constexpr char kUsage[] =
    "usage: quillfen-tool COMMAND [ARGS]\n"
    "       quillfen-tool --version\n"
    "\n"
    "commands:\n"
    "  keygen OUT [--force] [--from OLD_KEY]\n"
    "                                  make a new release key pair; writes the private key\n"
    "                                  to OUT (PEM, mode 0600) and prints the public key\n"
    "  publish GAME_DIR RELEASE_DIR --key KEYFILE --version V [--launcher EXE] [--notes TEXT]\n"
    "          [--launcher-version V] [--game NAME] [--keep PATH]... [--jobs N]\n"
    "                                  make a signed release of a game folder\n"
    "  verify RELEASE_DIR|MANIFEST.json [SIG] --key KEY [--objects]\n"
    "                                  check a release list and its signature (and objects)\n"
    "  update DIR --files URL --key KEY [--repair] [--dry-run] [--limit-rate RATE]\n"
    "                                  bring a game folder to the published release\n"
    "  limit-rate DIR [RATE|off]\n"
    "                                  show or set a game folder's download speed limit,\n"
    "                                  also for a run under way\n"
    "  serve RELEASE_DIR [--port 8080] [--bind 127.0.0.1]\n"
    "                                  serve a folder over HTTP for development and demos\n"
    "\n"
    "Run quillfen-tool COMMAND --help for the options of a command, and\n"
    "quillfen-tool --version for the version.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "quillfen-tool: no command given\n\n%s", kUsage);
    return tool::kExitUsage;
  }
  // Only the first word is tested, so "publish --help" passes by here and reaches Publish with
  // "--help" in its arguments. Help that was asked for goes to standard output and counts as
  // success.
  if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
      !std::strcmp(argv[1], "help")) {
    std::fputs(kUsage, stdout);
    return tool::kExitOk;
  }
  if (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "-V")) {
    std::printf("quillfen-tool %s\n", QUILLFEN_VERSION);
    return tool::kExitOk;
  }
  std::string cmd = argv[1];
  // With a command and nothing after it, argc is 2 and both pointers are equal, which gives an
  // empty list. The argc check above keeps the range from running backwards.
  tool::Args args(argv + 2, argv + argc);
  if (cmd == "keygen") return tool::Keygen(args);
  if (cmd == "publish") return tool::Publish(args);
  if (cmd == "verify") return tool::Verify(args);
  if (cmd == "update") return tool::Update(args);
  if (cmd == "limit-rate") return tool::LimitRate(args);
  if (cmd == "serve") return tool::Serve(args);
  std::fprintf(stderr, "quillfen-tool: unknown command %s\n\n%s", cmd.c_str(), kUsage);
  return tool::kExitUsage;
}
