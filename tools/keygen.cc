// quillfen-tool keygen: makes a new release key pair. The private seed goes
// to a new file of mode 0600 in the hex format that publish reads; the
// public key is printed on stdout, alone on its line, in the form the
// launcher's build setting QUILLFEN_RELEASE_KEY takes.
#include <cstdio>

#include "common/strings.h"
#include "crypto/crypto.h"
#include "tools/commands.h"
#include "tools/tool_cli.h"
#include "tools/tool_keys.h"

namespace tool {
namespace {

const CommandSpec kKeygen = {
    "keygen",
    "usage: quillfen-tool keygen OUT [--force]\n"
    "\n"
    "Makes a new Ed25519 release key pair. The private key is written to OUT\n"
    "(64 hexadecimal digits and a line feed, mode 0600); keep it secret and pass\n"
    "it to publish with --key OUT. The public key is printed on stdout as 64\n"
    "hexadecimal digits: build the launcher with -DQUILLFEN_RELEASE_KEY=<that>.\n"
    "\n"
    "options:\n"
    "  --force   replace OUT when it exists (the old key is lost)\n",
    {{"force", false}},
    1,
    1,
    {"OUT"},
};

}  // namespace

int Keygen(const Args& args) {
  auto parsed = ParseArgs(kKeygen, args);
  if (!parsed) return UsageError(kKeygen, parsed.error());
  if (parsed->help) return PrintHelp(kKeygen);
  const std::string& out = parsed->positional[0];
  if (out.empty()) return UsageError(kKeygen, "OUT is empty");

  auto pair = crypto::Ed25519Generate();
  if (!pair) return Failure(pair.error());
  common::Status st = WritePrivateKeyFile(out, pair->seed, parsed->Has("force"));
  Wipe(pair->seed);
  if (!st) return Failure(st.error());

  std::string pub = common::HexEncode(pair->public_key);
  std::fprintf(stdout, "%s\n", pub.c_str());
  std::fflush(stdout);
  std::fprintf(stderr,
               "wrote the private key to %s (mode 0600): keep it secret and back it up;\n"
               "sign releases with: quillfen-tool publish GAME_DIR RELEASE_DIR --key %s "
               "--version V\n"
               "the public key above is the release key: build the launcher with\n"
               "  cmake -DQUILLFEN_RELEASE_KEY=%s ...\n"
               "and check releases with: quillfen-tool verify RELEASE_DIR --key %s\n",
               out.c_str(), out.c_str(), pub.c_str(), pub.c_str());
  return kExitOk;
}

}  // namespace tool
