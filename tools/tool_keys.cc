// Reading and writing of the release commands' key files.
#include "tools/tool_keys.h"

#include <string.h>

#include <cstdio>
#include <optional>

#include "common/files.h"
#include "common/limits.h"
#include "common/quote.h"
#include "common/strings.h"
#include "tools/tool_io.h"

namespace tool {
namespace {

using common::Fail;

// Wipes on every way out of a scope.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { Wipe(s); }
};

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    if (common::IsSpace(c)) continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

// The base64 body between "-----BEGIN label-----" and "-----END label-----",
// decoded; nullopt when the block is absent or malformed.
std::optional<std::string> PemBlock(std::string_view text, std::string_view label) {
  std::string begin = "-----BEGIN " + std::string(label) + "-----";
  std::string end = "-----END " + std::string(label) + "-----";
  size_t b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  size_t body = b + begin.size();
  size_t e = text.find(end, body);
  if (e == std::string_view::npos) return std::nullopt;
  return Base64Decode(text.substr(body, e - body));
}

// A minimal DER reader: one tag-length-value at a time.
struct Der {
  std::string_view data;
  bool Next(uint8_t* tag, std::string_view* content) {
    if (data.size() < 2) return false;
    *tag = static_cast<uint8_t>(data[0]);
    size_t len = static_cast<uint8_t>(data[1]);
    size_t head = 2;
    if (len & 0x80) {
      size_t n = len & 0x7F;
      if (n == 0 || n > 4 || data.size() < 2 + n) return false;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(data[2 + i]);
      head += n;
    }
    if (data.size() - head < len) return false;
    *content = data.substr(head, len);
    data.remove_prefix(head + len);
    return true;
  }
};

constexpr std::string_view kEd25519Oid("\x2b\x65\x70", 3);  // 1.3.101.112

bool IsEd25519AlgorithmId(std::string_view seq) {
  Der d{seq};
  uint8_t tag;
  std::string_view oid;
  return d.Next(&tag, &oid) && tag == 0x06 && oid == kEd25519Oid && d.data.empty();
}

// PKCS#8 PrivateKeyInfo / OneAsymmetricKey holding an Ed25519 seed.
std::optional<std::string> SeedFromPkcs8(std::string_view der) {
  Der outer{der};
  uint8_t tag;
  std::string_view body;
  if (!outer.Next(&tag, &body) || tag != 0x30) return std::nullopt;
  Der d{body};
  std::string_view v, alg, priv;
  if (!d.Next(&tag, &v) || tag != 0x02 || v.size() != 1 || (v[0] != 0 && v[0] != 1)) {
    return std::nullopt;
  }
  if (!d.Next(&tag, &alg) || tag != 0x30 || !IsEd25519AlgorithmId(alg)) return std::nullopt;
  if (!d.Next(&tag, &priv) || tag != 0x04) return std::nullopt;
  Der inner{priv};
  std::string_view seed;
  if (!inner.Next(&tag, &seed) || tag != 0x04 || seed.size() != 32 || !inner.data.empty()) {
    return std::nullopt;
  }
  return std::string(seed);
}

// SubjectPublicKeyInfo holding an Ed25519 public key.
std::optional<std::string> KeyFromSpki(std::string_view der) {
  Der outer{der};
  uint8_t tag;
  std::string_view body, alg, bits;
  if (!outer.Next(&tag, &body) || tag != 0x30) return std::nullopt;
  Der d{body};
  if (!d.Next(&tag, &alg) || tag != 0x30 || !IsEd25519AlgorithmId(alg)) return std::nullopt;
  if (!d.Next(&tag, &bits) || tag != 0x03 || bits.size() != 33 || bits[0] != 0) {
    return std::nullopt;
  }
  return std::string(bits.substr(1));
}

}  // namespace

void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

common::Result<std::string> ReadPrivateKeyFile(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) return Fail(common::PathError("open", path, ec));
  if (!fs::is_regular_file(st)) {
    return Fail(path.string() + ": the key file is not a regular file");
  }
  const auto size = fs::file_size(path, ec);
  if (ec) return Fail(common::PathError("open", path, ec));
  if (static_cast<int64_t>(size) > common::kKeyFileBytes) {
    return Fail(path.string() + ": not a key file (it is larger than any key file)");
  }
  auto content = ReadFileLimited(path, common::kKeyFileBytes, path.string());
  if (!content) return Fail(content.error());
  WipeOnExit wipe{*content};
  // Where files carry permission bits, group and others must have none.
  const auto others = fs::perms::group_all | fs::perms::others_all;
  if ((st.permissions() & others) != fs::perms::none) {
    std::fprintf(stderr,
                 "warning: the key file %s can be read by other users (mode %04o); "
                 "run chmod 600 on it\n",
                 path.c_str(), static_cast<unsigned>(st.permissions() & fs::perms::mask));
  }
  std::string_view text = common::TrimSpace(*content);
  if (IsHex64(text)) {
    std::optional<std::string> seed = common::HexDecode(text);
    if (seed) return *seed;
  }
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) {
    return Fail(path.string() +
                ": the key is encrypted with a pass phrase; quillfen-tool reads only "
                "unencrypted keys (keep the file private with chmod 600 instead)");
  }
  if (std::optional<std::string> der = PemBlock(text, "PRIVATE KEY")) {
    WipeOnExit wipe_der{*der};
    if (std::optional<std::string> seed = SeedFromPkcs8(*der)) return *seed;
    return Fail(path.string() + ": the PEM key is not an Ed25519 private key");
  }
  return Fail(path.string() +
              ": not a key file (expected 64 hexadecimal digits, or a PEM \"PRIVATE KEY\" "
              "as openssl genpkey -algorithm ed25519 writes)");
}

common::Result<std::string> ReadPublicKeyArg(const std::string& arg) {
  std::string_view trimmed = common::TrimSpace(arg);
  if (IsHex64(trimmed)) return *common::HexDecode(trimmed);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(arg, ec)) {
    return Fail("--key " + common::Quote(arg) +
                ": expected the release key as 64 hexadecimal digits or a file holding them");
  }
  auto content = ReadFileLimited(arg, common::kKeyFileBytes, arg);
  if (!content) return Fail(content.error());
  std::string_view text = common::TrimSpace(*content);
  if (IsHex64(text)) return *common::HexDecode(text);
  if (std::optional<std::string> der = PemBlock(text, "PUBLIC KEY")) {
    if (std::optional<std::string> key = KeyFromSpki(*der)) return *key;
  }
  return Fail("--key " + common::Quote(arg) +
              ": the file does not hold a release key (64 hexadecimal digits)");
}

common::Status WritePrivateKeyFile(const std::filesystem::path& path, std::string_view seed,
                                   bool force) {
  std::string text = common::HexEncode(seed) + "\n";
  WipeOnExit wipe{text};
  // Owner read and write only, from the moment the file exists; flushed to
  // the disk, since a key lost in a crash cannot be made again.
  if (force) {
    return common::WriteFileAtomic(path, text, common::Sync::kToDisk, common::Access::kOwnerOnly);
  }
  auto file = common::File::CreateNew(path, common::Access::kOwnerOnly);
  if (!file) {
    if (file.error().Is(common::kFileExists)) {
      return Fail(path.string() + " already exists; use --force to replace it");
    }
    return Fail(file.error());
  }
  common::Status st = file->Write(text);
  if (st) st = file->Sync();
  if (st) st = file->Close();
  if (!st) {
    (void)file->Close();
    (void)common::RemoveFile(path);
  }
  return st;
}

}  // namespace tool
