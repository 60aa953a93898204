// quillfen-tool: the publisher's and operator's command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/commands.h"

namespace {

constexpr char kUsage[] =
    "usage: quillfen-tool COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  keygen OUT [--force]            make a new release key pair; writes the private key\n"
    "                                  to OUT (mode 0600) and prints the public key\n"
    "  publish GAME_DIR RELEASE_DIR --key KEYFILE --version V [--launcher EXE] [--notes TEXT]\n"
    "          [--launcher-version V] [--game NAME] [--keep PATH]... [--jobs N]\n"
    "                                  make a signed release of a game folder\n"
    "  verify RELEASE_DIR|MANIFEST.json [SIG] --key HEX [--objects]\n"
    "                                  check a release list and its signature (and objects)\n"
    "  update DIR --files URL --key HEX [--repair]\n"
    "                                  bring a game folder to the published release\n"
    "  serve RELEASE_DIR [--port 8080] [--bind 127.0.0.1]\n"
    "                                  serve a folder over HTTP for development and demos\n"
    "\n"
    "Run quillfen-tool COMMAND --help for the options of a command.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
      !std::strcmp(argv[1], "help")) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? tool::kExitUsage : tool::kExitOk;
  }
  std::string cmd = argv[1];
  tool::Args args(argv + 2, argv + argc);
  if (cmd == "keygen") return tool::Keygen(args);
  if (cmd == "publish") return tool::Publish(args);
  if (cmd == "verify") return tool::Verify(args);
  if (cmd == "update") return tool::Update(args);
  if (cmd == "serve") return tool::Serve(args);
  std::fprintf(stderr, "quillfen-tool: unknown command %s\n\n%s", cmd.c_str(), kUsage);
  return tool::kExitUsage;
}
