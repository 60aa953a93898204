// quillfen-tool keygen: makes a new release key pair. The private key goes
// to a new file of mode 0600 as a PEM "PRIVATE KEY", the form publish reads;
// the public key is printed on stdout, alone on its line, in the form the
// launcher's build setting QUILLFEN_RELEASE_KEY takes. With --from it makes
// no new key but writes the key of an older hex key file in that form.
#include <cstdio>
#include <optional>
#include <string>

#include "common/strings.h"
#include "crypto/crypto.h"
#include "tools/commands.h"
#include "tools/tool_cli.h"
#include "tools/tool_keys.h"

namespace tool {
namespace {

const CommandSpec kKeygen = {
    "keygen",
    "usage: quillfen-tool keygen OUT [--force] [--from OLD_KEY]\n"
    "\n"
    "Makes a new Ed25519 release key pair. The private key is written to OUT\n"
    "(a PEM \"PRIVATE KEY\", mode 0600); keep it secret and pass it to publish\n"
    "with --key OUT. The public key is printed on stdout as 64 hexadecimal\n"
    "digits: build the launcher with -DQUILLFEN_RELEASE_KEY=<that>.\n"
    "\n"
    "options:\n"
    "  --force         replace OUT when it exists (the old key is lost)\n"
    "  --from OLD_KEY  make no new key: write to OUT the private key that\n"
    "                  OLD_KEY holds as 64 hexadecimal digits, the form earlier\n"
    "                  versions of keygen wrote, which publish no longer reads\n",
    {{"force", false}, {"from"}},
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

  crypto::Ed25519KeyPair key;
  if (std::optional<std::string> from = parsed->Get("from")) {
    // The key of an older key file, in the form publish reads.
    auto seed = ReadHexSeedFile(*from);
    if (!seed) return KeyError(kKeygen, "from", *from, seed.error());
    auto pub = crypto::Ed25519PublicKey(*seed);
    if (!pub) {
      Wipe(*seed);
      return Failure(pub.error());
    }
    key.seed = std::move(*seed);
    key.public_key = std::move(*pub);
  } else {
    auto pair = crypto::Ed25519Generate();
    if (!pair) return Failure(pair.error());
    key = std::move(*pair);
  }
  common::Status st = WritePrivateKeyFile(out, key.seed, parsed->Has("force"));
  Wipe(key.seed);
  if (!st) return Failure(st.error());

  std::string pub = common::HexEncode(key.public_key);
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
