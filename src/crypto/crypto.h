// Cryptography on libgcrypt: SHA-256 (of bytes and of whole files), pure
// Ed25519 (RFC 8032, no prehash, no context) verification for the launcher,
// key generation and signing for the publisher's tool, and random bytes
// from the system's cryptographic source. All functions are safe to call
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/files.h"

namespace crypto {

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t len);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The 32-byte digest; the object must not be updated afterwards.
  std::array<uint8_t, 32> Final();
  // The digest as 64 lowercase hexadecimal digits.
  std::string HexFinal();

 private:
  void* h_;  // gcry_md_hd_t
};

// SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// SHA-256 of a file's whole content as 64 lowercase hexadecimal digits.
// Anything but a regular file is refused at once (a FIFO in a file's place
// cannot make the caller wait). Errors: "open PATH: reason", "read PATH:
// not a regular file", "read PATH: reason".
common::Result<std::string> HashFile(const std::filesystem::path& path);
// SHA-256 of the first `size` bytes of an open file, read from its current
// position with reads that end there (a file whose size is known from its
// open needs no read that finds the end). Errors: "read PATH: reason", and
// "read PATH: the file is shorter than N bytes" when it ends before.
common::Result<std::string> HashOpenFile(common::File& file, int64_t size);

// True only when `sig` (64 bytes) is a valid pure Ed25519 signature of `msg`
// under `public_key` (32 bytes). Wrong lengths, a non-canonical S (S >= L),
// an R or key that is not the canonical encoding of a curve point, a key of
// small order (under which one signature fits every message), or any other
// malformation give false. Messages may be of any length.
bool Ed25519Verify(std::string_view public_key, std::string_view msg, std::string_view sig);

struct Ed25519KeyPair {
  std::string seed;        // 32-byte private seed
  std::string public_key;  // 32 bytes
};
// A new key pair from the system's random source.
common::Result<Ed25519KeyPair> Ed25519Generate();
// The public key that belongs to a 32-byte seed.
common::Result<std::string> Ed25519PublicKey(std::string_view seed);
// The 64-byte signature of `msg` made with a 32-byte seed (deterministic, as
// RFC 8032 defines it); an error only for a seed of another length.
common::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view msg);

// `n` bytes from the system's cryptographic random source: through
// libgcrypt's strong generator on Linux, BCryptGenRandom on Windows (a
// backend per platform, random_*.cc). An error only if the system's source
// fails.
common::Result<std::string> RandomBytes(size_t n);

}  // namespace crypto
