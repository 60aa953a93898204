// Cryptography on libgcrypt. libgcrypt is initialised once, on first use,
// from whichever thread gets there first (std::call_once); after that every
// function here is safe to call from any thread, because each call owns its
// own handles.
//
// Ed25519 is built here from libgcrypt's SHA-512, big-number and
// edwards25519 point operations rather than on gcry_pk_verify/gcry_pk_sign,
// because probes of libgcrypt 1.10 found three faults in that path:
//   - its S-expressions hold at most 65,535 bytes of data, and a longer
//     message (a release list is megabytes) aborts the process
//     ("this is a bug (sexp.c:481)");
//   - it accepts an S that is not reduced modulo the group order L (S + L
//     verifies wherever S does, so signatures are malleable);
//   - it aborts the process ("mulm_25519: different sizes") when a public
//     key's y coordinate is below 2^192.
// The point operations themselves (gcry_mpi_ec_mul, gcry_mpi_ec_add) handle
// every input. Verification follows RFC 8032, section 5.1.7, with the
// cofactorless equation [S]B = R + [k]A checked as libgcrypt checks it
// (encode [S]B - [k]A and compare with R's bytes), after the lengths, the
// range of S and the canonical decoding of R and A (section 5.1.3). A key of
// small order (order 1, 2, 4 or 8) is refused as well: under such a key one
// signature verifies for every message, and no key made from a seed has one.
#include "crypto/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/strings.h"
#include "crypto/internal.h"

namespace crypto {

void internal::InitGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // GCRYPT_VERSION asks for at least the version this was built against;
    // the call also initialises the library's subsystems.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) std::abort();
    // Secure memory is locked memory that needs privileges a user process
    // may lack; without it libgcrypt prints a warning on stderr, and the
    // launcher logs nothing. The private seed lives only briefly, in memory
    // that is wiped after use.
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    // libgcrypt 1.10 fills a cache of field primes on the first
    // gcry_mpi_ec_new without a lock; threads that get there together each
    // fill it and all but one copy is lost. One context made here, before
    // any other thread can ask for one, fills it once.
    gcry_ctx_t warm = nullptr;
    if (gcry_mpi_ec_new(&warm, nullptr, "Ed25519") != 0) std::abort();
    gcry_ctx_release(warm);
  });
}

namespace {

// ---- RAII for libgcrypt objects ----------------------------------------------

struct Mpi {
  gcry_mpi_t m;
  Mpi() : m(gcry_mpi_new(0)) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(m); }
};

struct Point {
  gcry_mpi_point_t p;
  Point() : p(gcry_mpi_point_new(0)) {}
  explicit Point(gcry_mpi_point_t owned) : p(owned) {}
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { gcry_mpi_point_release(p); }
};

struct Md {
  gcry_md_hd_t h = nullptr;
  explicit Md(int algo) {
    // Opening a hash cannot fail short of running out of memory.
    if (gcry_md_open(&h, algo, 0) != 0) std::abort();
  }
  Md(const Md&) = delete;
  Md& operator=(const Md&) = delete;
  ~Md() { gcry_md_close(h); }
  void Write(const void* data, size_t len) {
    if (len > 0) gcry_md_write(h, data, len);
  }
  void Write(std::string_view s) { Write(s.data(), s.size()); }
};

struct EcCtx {
  gcry_ctx_t c = nullptr;
  EcCtx() {
    if (gcry_mpi_ec_new(&c, nullptr, "Ed25519") != 0) std::abort();
  }
  EcCtx(const EcCtx&) = delete;
  EcCtx& operator=(const EcCtx&) = delete;
  ~EcCtx() { gcry_ctx_release(c); }
};

void Wipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

// ---- numbers -------------------------------------------------------------------

// Sets `out` to the unsigned little-endian number in `le` (at most 64 bytes).
void FromLittleEndian(Mpi& out, const uint8_t* le, size_t n) {
  uint8_t be[64];
  for (size_t i = 0; i < n; ++i) be[i] = le[n - 1 - i];
  gcry_mpi_t m = nullptr;
  gcry_mpi_scan(&m, GCRYMPI_FMT_USG, be, n, nullptr);
  gcry_mpi_release(out.m);
  out.m = m;
  Wipe(be, sizeof be);
}

// Writes `m` (< 2^256) as 32 little-endian bytes.
void ToLittleEndian32(gcry_mpi_t m, uint8_t* out) {
  uint8_t be[32] = {};
  size_t n = 0;
  const size_t bytes = (gcry_mpi_get_nbits(m) + 7) / 8;
  if (bytes > 0 && bytes <= 32) gcry_mpi_print(GCRYMPI_FMT_USG, be + (32 - bytes), bytes, &n, m);
  for (size_t i = 0; i < 32; ++i) out[i] = be[31 - i];
  Wipe(be, sizeof be);
}

void FromHex(Mpi& out, const char* hex) {
  gcry_mpi_t m = nullptr;
  gcry_mpi_scan(&m, GCRYMPI_FMT_HEX, hex, 0, nullptr);
  gcry_mpi_release(out.m);
  out.m = m;
}

// The curve's constants.
struct Curve {
  Mpi p, d, l, sqrt_m1;
  Curve() {
    FromHex(p, "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");  // 2^255 - 19
    FromHex(d, "52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");  // -121665/121666
    FromHex(l, "1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED");  // group order
    FromHex(sqrt_m1, "2B8324804FC1DF0B2B4D00993DFBD7A72F431806AD2FE478C4EE1B274A0EA0B0");
  }
};

// The group order L as 32 little-endian bytes.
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

// Decodes a 32-byte point encoding by RFC 8032, section 5.1.3: y below p, x
// recoverable from y, and no sign bit on x = 0. Returns false for anything
// that is not a canonical encoding of a curve point.
bool DecodePoint(const Curve& c, const uint8_t* enc, Mpi& x, Mpi& y) {
  uint8_t y_bytes[32];
  std::memcpy(y_bytes, enc, 32);
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  FromLittleEndian(y, y_bytes, 32);
  if (gcry_mpi_cmp(y.m, c.p.m) >= 0) return false;

  Mpi one, zero, yy, u, v;
  gcry_mpi_set_ui(one.m, 1);
  gcry_mpi_set_ui(zero.m, 0);
  gcry_mpi_mulm(yy.m, y.m, y.m, c.p.m);
  gcry_mpi_subm(u.m, yy.m, one.m, c.p.m);  // u = y^2 - 1
  gcry_mpi_mulm(v.m, c.d.m, yy.m, c.p.m);
  gcry_mpi_addm(v.m, v.m, one.m, c.p.m);  // v = d y^2 + 1

  // x = u v^3 (u v^7)^((p-5)/8)
  Mpi v3, v7, e, t;
  gcry_mpi_mulm(v3.m, v.m, v.m, c.p.m);
  gcry_mpi_mulm(v3.m, v3.m, v.m, c.p.m);
  gcry_mpi_mulm(v7.m, v3.m, v3.m, c.p.m);
  gcry_mpi_mulm(v7.m, v7.m, v.m, c.p.m);
  gcry_mpi_mulm(t.m, u.m, v7.m, c.p.m);
  gcry_mpi_sub_ui(e.m, c.p.m, 5);
  gcry_mpi_rshift(e.m, e.m, 3);
  gcry_mpi_powm(t.m, t.m, e.m, c.p.m);
  gcry_mpi_mulm(x.m, u.m, v3.m, c.p.m);
  gcry_mpi_mulm(x.m, x.m, t.m, c.p.m);

  // v x^2 must be u (x is a root) or -u (x times sqrt(-1) is).
  Mpi vxx, neg_u;
  gcry_mpi_mulm(vxx.m, x.m, x.m, c.p.m);
  gcry_mpi_mulm(vxx.m, vxx.m, v.m, c.p.m);
  gcry_mpi_subm(neg_u.m, zero.m, u.m, c.p.m);
  if (gcry_mpi_cmp(vxx.m, u.m) == 0) {
    // x is right
  } else if (gcry_mpi_cmp(vxx.m, neg_u.m) == 0) {
    gcry_mpi_mulm(x.m, x.m, c.sqrt_m1.m, c.p.m);
  } else {
    return false;
  }
  const bool x_is_zero = gcry_mpi_cmp_ui(x.m, 0) == 0;
  if (x_is_zero && x_sign) return false;
  if (gcry_mpi_test_bit(x.m, 0) != x_sign) gcry_mpi_subm(x.m, zero.m, x.m, c.p.m);
  return true;
}

// The 32-byte encoding of a point: y little-endian, the low bit of x on top.
void EncodePoint(gcry_mpi_point_t pt, gcry_ctx_t ctx, uint8_t* out) {
  Mpi x, y;
  gcry_mpi_ec_get_affine(x.m, y.m, pt, ctx);
  ToLittleEndian32(y.m, out);
  if (gcry_mpi_test_bit(x.m, 0)) out[31] |= 0x80;
}

// h mod L for a 64-byte SHA-512 digest read little-endian.
void ReduceDigest(const Curve& c, const unsigned char* digest, Mpi& out) {
  Mpi h;
  FromLittleEndian(h, digest, 64);
  gcry_mpi_mod(out.m, h.m, c.l.m);
}

// k = SHA-512(R || A || M) mod L.
void Challenge(const Curve& c, const uint8_t* r, const uint8_t* a, std::string_view msg, Mpi& k) {
  Md md(GCRY_MD_SHA512);
  md.Write(r, 32);
  md.Write(a, 32);
  md.Write(msg);
  ReduceDigest(c, gcry_md_read(md.h, GCRY_MD_SHA512), k);
}

// The secret scalar and the nonce prefix of a seed (RFC 8032, 5.1.5).
struct Expanded {
  Mpi a;
  uint8_t prefix[32];
  uint8_t public_key[32];
  ~Expanded() { Wipe(prefix, sizeof prefix); }
};

void Expand(const Curve& c, std::string_view seed, Expanded& out) {
  unsigned char h[64];
  gcry_md_hash_buffer(GCRY_MD_SHA512, h, seed.data(), seed.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  FromLittleEndian(out.a, h, 32);
  // A scalar flagged secure makes libgcrypt multiply in constant time.
  gcry_mpi_set_flag(out.a.m, GCRYMPI_FLAG_SECURE);
  std::memcpy(out.prefix, h + 32, 32);
  Wipe(h, sizeof h);
  EcCtx ctx;
  const Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
  Point pub;
  gcry_mpi_ec_mul(pub.p, out.a.m, g.p, ctx.c);
  EncodePoint(pub.p, ctx.c, out.public_key);
}

const Curve& TheCurve() {
  internal::InitGcrypt();
  static const Curve c;
  return c;
}

}  // namespace

// ---- SHA-256 ---------------------------------------------------------------------

Sha256::Sha256() : h_(nullptr) {
  internal::InitGcrypt();
  gcry_md_hd_t h = nullptr;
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
  internal::InitGcrypt();
  unsigned char d[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, d, data.data(), data.size());
  return common::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// ---- Ed25519 -----------------------------------------------------------------------

bool Ed25519Verify(std::string_view public_key, std::string_view msg, std::string_view sig) {
  if (public_key.size() != 32 || sig.size() != 64) return false;
  const auto* a_enc = reinterpret_cast<const uint8_t*>(public_key.data());
  const auto* r_enc = reinterpret_cast<const uint8_t*>(sig.data());
  const auto* s_enc = r_enc + 32;
  if (!ScalarIsReduced(s_enc)) return false;
  const Curve& c = TheCurve();
  Mpi ax, ay, rx, ry;
  if (!DecodePoint(c, a_enc, ax, ay) || !DecodePoint(c, r_enc, rx, ry)) return false;

  EcCtx ctx;
  const Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
  Mpi one;
  gcry_mpi_set_ui(one.m, 1);
  Point a;
  gcry_mpi_point_set(a.p, ax.m, ay.m, one.m);

  // Small order: [8]A is the identity (x = 0, y = 1).
  {
    Mpi eight, x, y;
    gcry_mpi_set_ui(eight.m, 8);
    Point a8;
    gcry_mpi_ec_mul(a8.p, eight.m, a.p, ctx.c);
    gcry_mpi_ec_get_affine(x.m, y.m, a8.p, ctx.c);
    if (gcry_mpi_cmp_ui(x.m, 0) == 0 && gcry_mpi_cmp_ui(y.m, 1) == 0) return false;
  }

  Mpi k, s;
  Challenge(c, r_enc, a_enc, msg, k);
  FromLittleEndian(s, s_enc, 32);

  // [S]B - [k]A, with -(x, y) = (-x, y) on this curve.
  Point sb, ka, neg_ka, sum;
  gcry_mpi_ec_mul(sb.p, s.m, g.p, ctx.c);
  gcry_mpi_ec_mul(ka.p, k.m, a.p, ctx.c);
  Mpi x, y, zero;
  gcry_mpi_set_ui(zero.m, 0);
  gcry_mpi_ec_get_affine(x.m, y.m, ka.p, ctx.c);
  gcry_mpi_subm(x.m, zero.m, x.m, c.p.m);
  gcry_mpi_point_set(neg_ka.p, x.m, y.m, one.m);
  gcry_mpi_ec_add(sum.p, sb.p, neg_ka.p, ctx.c);
  uint8_t check[32];
  EncodePoint(sum.p, ctx.c, check);
  return std::memcmp(check, r_enc, 32) == 0;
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
  const Curve& c = TheCurve();
  Expanded e;
  Expand(c, seed, e);
  return std::string(reinterpret_cast<const char*>(e.public_key), 32);
}

common::Result<std::string> Ed25519Sign(std::string_view seed, std::string_view msg) {
  if (seed.size() != 32) return common::Fail("the private key seed is not 32 bytes long");
  const Curve& c = TheCurve();
  Expanded e;
  Expand(c, seed, e);

  // r = SHA-512(prefix || M) mod L; R = [r]B.
  Mpi r;
  {
    Md md(GCRY_MD_SHA512);
    md.Write(e.prefix, 32);
    md.Write(msg);
    ReduceDigest(c, gcry_md_read(md.h, GCRY_MD_SHA512), r);
    gcry_mpi_set_flag(r.m, GCRYMPI_FLAG_SECURE);
  }
  EcCtx ctx;
  const Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
  Point rp;
  gcry_mpi_ec_mul(rp.p, r.m, g.p, ctx.c);
  uint8_t out[64];
  EncodePoint(rp.p, ctx.c, out);

  // S = (r + k a) mod L.
  Mpi k, s;
  Challenge(c, out, e.public_key, msg, k);
  gcry_mpi_mulm(s.m, k.m, e.a.m, c.l.m);
  gcry_mpi_addm(s.m, s.m, r.m, c.l.m);
  ToLittleEndian32(s.m, out + 32);
  return std::string(reinterpret_cast<const char*>(out), 64);
}

}  // namespace crypto
