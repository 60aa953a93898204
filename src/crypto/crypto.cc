// Cryptography on libgcrypt. libgcrypt is initialised once, on first use,
// from whichever thread gets there first (std::call_once); after that every
// function here is safe to call from any thread, because each call owns its
// own handles.
//
// Ed25519 verification does not rest on libgcrypt alone. Probes of
// libgcrypt 1.10 showed that it accepts an S that is not reduced modulo the
// group order L (S + L verifies wherever S does, so signatures are
// malleable), and that it aborts the whole process ("mulm_25519: different
// sizes") when a public key's y coordinate is below 2^192, as it is for the
// identity and the points of order 4. So the lengths, the range of S and the
// canonical decoding of R and of the key (RFC 8032, section 5.1.3) are
// checked here first, and keys with such a small y are refused: no key made
// from a random seed has one (the chance is 2^-63), only crafted ones do.
// libgcrypt itself refuses keys that are not canonical or not on the curve.
#include "crypto/crypto.h"

#include <gcrypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <mutex>

#include "common/strings.h"

namespace crypto {
namespace {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A NULL argument only returns the version; GCRYPT_VERSION asks for at
    // least the version this was built against.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return;
    // Nothing here keeps long-lived secrets in libgcrypt's own buffers, and
    // a process without the right to lock memory would otherwise print a
    // warning on stderr; the launcher logs nothing.
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// RAII for the s-expressions libgcrypt hands out.
struct Sexp {
  gcry_sexp_t s = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(s); }
};

struct Mpi {
  gcry_mpi_t m;
  Mpi() : m(gcry_mpi_new(0)) {}
  explicit Mpi(unsigned long v) : m(gcry_mpi_set_ui(nullptr, v)) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(m); }
};

// Reads 32 little-endian bytes as an unsigned integer.
void SetLittleEndian(Mpi& out, const uint8_t* le, size_t n) {
  uint8_t be[32];
  for (size_t i = 0; i < n; ++i) be[i] = le[n - 1 - i];
  gcry_mpi_release(out.m);
  out.m = nullptr;
  gcry_mpi_scan(&out.m, GCRYMPI_FMT_USG, be, n, nullptr);
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, as 32
// little-endian bytes.
constexpr uint8_t kOrderL[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// True when the 32 little-endian bytes are a number below L.
bool ScalarIsReduced(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrderL[i]) return true;
    if (s[i] > kOrderL[i]) return false;
  }
  return false;  // equal to L
}

// True when the 32 bytes decode as a point of edwards25519 by RFC 8032,
// section 5.1.3: y below p, x recoverable from y, and no sign bit on x = 0.
bool DecodesAsPoint(const uint8_t* enc) {
  uint8_t y_bytes[32];
  std::memcpy(y_bytes, enc, 32);
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  Mpi p, d, y;
  gcry_mpi_release(p.m);
  p.m = nullptr;
  // p = 2^255 - 19
  gcry_mpi_scan(&p.m, GCRYMPI_FMT_HEX,
                "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED", 0, nullptr);
  gcry_mpi_release(d.m);
  d.m = nullptr;
  // d = -121665 / 121666 mod p
  gcry_mpi_scan(&d.m, GCRYMPI_FMT_HEX,
                "52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3", 0, nullptr);
  SetLittleEndian(y, y_bytes, 32);
  if (gcry_mpi_cmp(y.m, p.m) >= 0) return false;

  Mpi one(1), yy, u, v;
  gcry_mpi_mulm(yy.m, y.m, y.m, p.m);
  gcry_mpi_subm(u.m, yy.m, one.m, p.m);  // u = y^2 - 1
  gcry_mpi_mulm(v.m, d.m, yy.m, p.m);
  gcry_mpi_addm(v.m, v.m, one.m, p.m);  // v = d y^2 + 1

  // x = u v^3 (u v^7)^((p-5)/8)
  Mpi v3, v7, uv7, e, x, t;
  gcry_mpi_mulm(v3.m, v.m, v.m, p.m);
  gcry_mpi_mulm(v3.m, v3.m, v.m, p.m);
  gcry_mpi_mulm(v7.m, v3.m, v3.m, p.m);
  gcry_mpi_mulm(v7.m, v7.m, v.m, p.m);
  gcry_mpi_mulm(uv7.m, u.m, v7.m, p.m);
  Mpi five(5);
  gcry_mpi_sub(e.m, p.m, five.m);
  gcry_mpi_rshift(e.m, e.m, 3);
  gcry_mpi_powm(t.m, uv7.m, e.m, p.m);
  gcry_mpi_mulm(x.m, u.m, v3.m, p.m);
  gcry_mpi_mulm(x.m, x.m, t.m, p.m);

  // v x^2 must be u or -u.
  Mpi vxx, neg_u, zero(0);
  gcry_mpi_mulm(vxx.m, x.m, x.m, p.m);
  gcry_mpi_mulm(vxx.m, vxx.m, v.m, p.m);
  gcry_mpi_subm(neg_u.m, zero.m, u.m, p.m);
  if (gcry_mpi_cmp(vxx.m, u.m) != 0 && gcry_mpi_cmp(vxx.m, neg_u.m) != 0) return false;
  // x = 0 happens only when u = 0; a set sign bit then names no point. (The
  // multiplication by sqrt(-1) in the -u case keeps x = 0 at 0.)
  if (gcry_mpi_cmp_ui(u.m, 0) == 0 && x_sign) return false;
  return true;
}

// True when the y coordinate of an encoded point (bit 255 is the sign of x)
// is at least 2^192, i.e. has a non-zero bit among bits 192 to 254.
bool YAtLeast2To192(const uint8_t* enc) {
  for (int i = 24; i < 31; ++i) {
    if (enc[i] != 0) return true;
  }
  return (enc[31] & 0x7f) != 0;
}

// Copies the data of the first element named `name` inside `sexp` into a
// string of exactly `len` bytes; false when it is missing or of another length.
bool TakeBytes(gcry_sexp_t sexp, const char* name, size_t len, std::string& out) {
  Sexp item;
  item.s = gcry_sexp_find_token(sexp, name, 0);
  if (item.s == nullptr) return false;
  size_t n = 0;
  const char* data = gcry_sexp_nth_data(item.s, 1, &n);
  if (data == nullptr || n != len) return false;
  out.assign(data, n);
  return true;
}

common::Error GcryError(const char* what, gcry_error_t err) {
  return common::Error(std::string(what) + ": " + gcry_strerror(err));
}

}  // namespace

Sha256::Sha256() : h_(nullptr) {
  InitOnce();
  gcry_md_hd_t h = nullptr;
  // Opening SHA-256 cannot fail short of running out of memory.
  if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0) std::abort();
  h_ = h;
}

Sha256::~Sha256() { gcry_md_close(static_cast<gcry_md_hd_t>(h_)); }

void Sha256::Update(const void* data, size_t len) {
  if (len == 0) return;
  gcry_md_write(static_cast<gcry_md_hd_t>(h_), data, len);
}

std::array<uint8_t, 32> Sha256::Final() {
  std::array<uint8_t, 32> out{};
  const unsigned char* d = gcry_md_read(static_cast<gcry_md_hd_t>(h_), GCRY_MD_SHA256);
  std::memcpy(out.data(), d, out.size());
  return out;
}

std::string Sha256::HexFinal() {
  auto d = Final();
  return common::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string Sha256Hex(std::string_view data) {
  InitOnce();
  unsigned char d[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, d, data.data(), data.size());
  return common::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

bool Ed25519Verify(std::string_view public_key, std::string_view msg, std::string_view sig) {
  if (public_key.size() != 32 || sig.size() != 64) return false;
  if (msg.size() > INT_MAX) return false;  // libgcrypt takes the length as an int
  const auto* a = reinterpret_cast<const uint8_t*>(public_key.data());
  const auto* r = reinterpret_cast<const uint8_t*>(sig.data());
  const auto* s = r + 32;
  if (!ScalarIsReduced(s)) return false;
  InitOnce();
  if (!DecodesAsPoint(a) || !DecodesAsPoint(r)) return false;
  if (!YAtLeast2To192(a)) return false;

  Sexp key, data, sigval;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      32, public_key.data()) != 0) {
    return false;
  }
  if (gcry_sexp_build(&sigval.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32,
                      sig.data() + 32) != 0) {
    return false;
  }
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(msg.size()), msg.data()) != 0) {
    return false;
  }
  return gcry_pk_verify(sigval.s, data.s, key.s) == 0;
}

common::Result<Ed25519KeyPair> Ed25519Generate() {
  auto seed = RandomBytes(32);
  if (!seed) return common::Fail(seed.error());
  auto pub = Ed25519PublicKey(*seed);
  if (!pub) return common::Fail(pub.error());
  return Ed25519KeyPair{std::move(*seed), std::move(*pub)};
}

common::Result<std::string> Ed25519PublicKey(std::string_view seed) {
  if (seed.size() != 32) return common::Fail("the private key seed is not 32 bytes long");
  InitOnce();
  Sexp key;
  gcry_error_t err = gcry_sexp_build(
      &key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32, seed.data());
  if (err != 0) return common::Fail(GcryError("cannot read the private key", err));
  gcry_ctx_t ctx = nullptr;
  err = gcry_mpi_ec_new(&ctx, key.s, nullptr);
  if (err != 0) return common::Fail(GcryError("cannot read the private key", err));
  // "q@eddsa" computes the public point from d when the key has none and
  // returns it in the 32-byte Ed25519 encoding.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  if (q == nullptr) return common::Fail("cannot compute the public key");
  unsigned int nbits = 0;
  const void* bytes = gcry_mpi_get_opaque(q, &nbits);
  std::string out;
  if (bytes != nullptr && nbits == 256) out.assign(static_cast<const char*>(bytes), 32);
  gcry_mpi_release(q);
  if (out.size() != 32) return common::Fail("cannot compute the public key");
  return out;
}

common::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view msg) {
  auto pub = Ed25519PublicKey(seed);
  if (!pub) return common::Fail(pub.error());
  Sexp key, data, sigval;
  gcry_error_t err = gcry_sexp_build(
      &key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
      pub->data(), 32, seed.data());
  if (err != 0) return common::Fail(GcryError("cannot read the private key", err));
  if (msg.size() > INT_MAX) return common::Fail("cannot sign: the message is too long");
  err = gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(msg.size()), msg.data());
  if (err != 0) return common::Fail(GcryError("cannot sign", err));
  err = gcry_pk_sign(&sigval.s, data.s, key.s);
  if (err != 0) return common::Fail(GcryError("cannot sign", err));
  std::string r, s;
  if (!TakeBytes(sigval.s, "r", 32, r) || !TakeBytes(sigval.s, "s", 32, s)) {
    return common::Fail("cannot sign: unexpected signature form");
  }
  return r + s;
}

common::Result<std::string> RandomBytes(size_t n) {
  // getrandom blocks only until the kernel's pool is first initialised and
  // then never fails for lack of entropy; reads above 256 bytes may return
  // short, hence the loop.
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::Fail(std::string("cannot read random bytes: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

}  // namespace crypto
