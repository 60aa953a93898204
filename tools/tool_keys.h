// Key files of the release commands.
//
// A private key file holds the 32-byte Ed25519 seed as an unencrypted
// PKCS#8 PEM "PRIVATE KEY": what keygen writes, what `openssl genpkey
// -algorithm ed25519` writes, and the build's dev-release.key. The seed is a
// secret: it is never printed, error texts never quote the file's content,
// and buffers that held it are wiped.
//
// A public key (the release key, QUILLFEN_RELEASE_KEY) is 64 hexadecimal
// digits given on the command line, or a file holding them (or a PEM
// "PUBLIC KEY"). Earlier versions of keygen wrote the private seed as 64
// hexadecimal digits too; as such a file cannot be told from a public key,
// publish refuses it and keygen --from converts it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tool {

// Overwrites the bytes of `s` before it is released.
void Wipe(std::string& s);

// Reads a private key file; returns the 32-byte seed. Prints a warning on
// stderr when the file can be read by its group or by others. The error
// texts of these readers say what is wrong with the file without naming it;
// the commands put "--key FILE: " before them (KeyError).
common::Result<std::string> ReadPrivateKeyFile(const std::filesystem::path& path);

// Reads the private seed from a file of 64 hexadecimal digits, the form
// earlier versions of keygen wrote, for converting it.
common::Result<std::string> ReadHexSeedFile(const std::filesystem::path& path);

// Parses the --key value of verify: 64 hexadecimal digits, or the path of a
// file holding them. Returns the 32-byte public key.
common::Result<std::string> ReadPublicKeyArg(const std::string& arg);

// Writes a new private key file (PEM, mode 0600 from the moment it
// exists). Without `force` an existing file is an error; with it the file is
// replaced atomically.
common::Status WritePrivateKeyFile(const std::filesystem::path& path, std::string_view seed,
                                   bool force);

}  // namespace tool
