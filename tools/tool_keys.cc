// Reading and writing of the release commands' key files (POSIX).
#include "tools/tool_keys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/files.h"
#include "common/limits.h"
#include "common/quote.h"
#include "common/strings.h"
#include "tools/platform.h"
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

std::string Base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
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
// PKCS#8 PrivateKeyInfo of an Ed25519 key, up to the 32-byte seed:
// SEQUENCE { INTEGER 0, SEQUENCE { OID 1.3.101.112 }, OCTET STRING {
// OCTET STRING (32 bytes) } }.
constexpr std::string_view kPkcs8Head(
    "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);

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
  if (!s.empty()) WipeMemory(s.data(), s.size());
  s.clear();
}

namespace {

// Reads a key file of at most common::kKeyFileBytes bytes; `mode` receives its
// permission bits.
common::Result<std::string> ReadKeyFile(const std::filesystem::path& path, unsigned* mode) {
  auto st = StatKeyFile(path);
  if (!st) return Fail(st.error());
  if (!st->regular) return Fail("not a regular file");
  if (st->size > common::kKeyFileBytes) return Fail("not a key file (it is larger than any key file)");
  *mode = st->others_may_read ? st->mode : 0600;
  return ReadFileLimited(path, common::kKeyFileBytes, "the file");
}

// The seed, after a warning when others than the owner can read the file.
std::string Private(const std::filesystem::path& path, unsigned mode, std::string seed) {
  if (mode & 077) {
    std::fprintf(stderr,
                 "quillfen-tool: warning: the key file %s can be read by other users (mode "
                 "%04o); run chmod 600 on it\n",
                 path.string().c_str(), mode);
  }
  return seed;
}

constexpr char kNeedPrivate[] =
    "; publish needs the private key file that keygen writes (a PEM \"PRIVATE KEY\", as "
    "openssl genpkey -algorithm ed25519 also writes)";

}  // namespace

common::Result<std::string> ReadPrivateKeyFile(const std::filesystem::path& path) {
  unsigned mode = 0;
  auto content = ReadKeyFile(path, &mode);
  if (!content) return Fail(content.error());
  WipeOnExit wipe{*content};
  std::string_view text = common::TrimSpace(*content);
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) {
    return Fail(
        "the file holds a key encrypted with a pass phrase; quillfen-tool reads only "
        "unencrypted keys (keep the file private with chmod 600 instead)");
  }
  if (std::optional<std::string> der = PemBlock(text, "PRIVATE KEY")) {
    WipeOnExit wipe_der{*der};
    if (std::optional<std::string> seed = SeedFromPkcs8(*der)) {
      return Private(path, mode, std::move(*seed));
    }
    return Fail("the file holds a PEM key that is not an Ed25519 private key");
  }
  // 64 hexadecimal digits are how the release key, a public key, is
  // written. Earlier versions of keygen wrote private keys so too; nothing
  // in the file tells the two apart, and signing with a public key taken
  // for a seed makes releases that no launcher accepts.
  if (IsHex64(text)) {
    return Fail(std::string("the file holds a public key (the release key)") + kNeedPrivate +
                "; a private key that an earlier keygen wrote as 64 hexadecimal digits can be "
                "converted with: quillfen-tool keygen NEW_FILE --from " +
                path.string());
  }
  if (PemBlock(text, "PUBLIC KEY")) {
    return Fail(std::string("the file holds a public key (a PEM \"PUBLIC KEY\")") + kNeedPrivate);
  }
  return Fail(std::string("not a key file") + kNeedPrivate);
}

common::Result<std::string> ReadHexSeedFile(const std::filesystem::path& path) {
  unsigned mode = 0;
  auto content = ReadKeyFile(path, &mode);
  if (!content) return Fail(content.error());
  WipeOnExit wipe{*content};
  std::string_view text = common::TrimSpace(*content);
  if (IsHex64(text)) return *common::HexDecode(text);
  if (text.find("PRIVATE KEY-----") != std::string_view::npos) {
    return Fail("the file is already a PEM private key: publish reads it as it is");
  }
  return Fail("not a key file of 64 hexadecimal digits");
}

common::Result<std::string> ReadPublicKeyArg(const std::string& arg) {
  std::string_view trimmed = common::TrimSpace(arg);
  if (IsHex64(trimmed)) return *common::HexDecode(trimmed);
  auto st = StatKeyFile(arg);
  if (!st) {
    return Fail("neither the release key (64 hexadecimal digits) nor a file holding it (" +
                st.error().text() + ")");
  }
  if (!st->regular) {
    return Fail("not a regular file, nor the release key (64 hexadecimal digits)");
  }
  auto content = ReadFileLimited(arg, common::kKeyFileBytes, "the file");
  if (!content) return Fail(content.error());
  WipeOnExit wipe{*content};
  std::string_view text = common::TrimSpace(*content);
  if (IsHex64(text)) return *common::HexDecode(text);
  if (std::optional<std::string> der = PemBlock(text, "PUBLIC KEY")) {
    if (std::optional<std::string> key = KeyFromSpki(*der)) return *key;
  }
  if (text.find("PRIVATE KEY-----") != std::string_view::npos) {
    return Fail(
        "the file holds a private key; give the release key instead (the 64 hexadecimal "
        "digits that keygen printed, or a file holding them)");
  }
  return Fail("not a key file: the release key is 64 hexadecimal digits (or a PEM \"PUBLIC KEY\")");
}

common::Status WritePrivateKeyFile(const std::filesystem::path& path, std::string_view seed,
                                   bool force) {
  std::string der = std::string(kPkcs8Head) + std::string(seed);
  WipeOnExit wipe_der{der};
  std::string text =
      "-----BEGIN PRIVATE KEY-----\n" + Base64Encode(der) + "\n-----END PRIVATE KEY-----\n";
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
