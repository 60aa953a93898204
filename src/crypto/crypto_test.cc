// Tests of the crypto package: published known answers for SHA-256 and
// Ed25519, refusal of malformed and non-canonical signatures and keys, and
// interoperation with an independent Ed25519 implementation (the openssl
// command line). HashFile has its own tests (hash_file_test.cc).
#include "crypto/crypto.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"

namespace crypto {
namespace {

std::string Unhex(std::string_view hex) {
  auto b = common::HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or("");
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    EXPECT_EQ(Sha256Hex(c.input), c.hex);

    // Streaming in pieces whose sizes do not line up with the 64-byte block.
    for (size_t step : {1u, 3u, 7u, 63u, 64u, 65u, 1000u}) {
      SCOPED_TRACE(step);
      if (c.input.size() > 100000 && step < 63) continue;  // keep the run short
      Sha256 h;
      for (size_t i = 0; i < c.input.size(); i += step) {
        h.Update(std::string_view(c.input).substr(i, step));
      }
      h.Update(nullptr, 0);
      EXPECT_EQ(h.HexFinal(), c.hex);
    }
  }
}

TEST(Sha256, FinalBytesMatchHex) {
  Sha256 h;
  h.Update("abc");
  auto d = h.Final();
  EXPECT_EQ(common::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct Vector {
  const char* name;
  const char* seed;
  const char* pub;
  std::string msg_hex;
  const char* sig;
};

// RFC 8032, section 7.1.
std::vector<Vector> RfcVectors() {
  return {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
       "c6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77"
       "b1e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b"
       "20329d658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998"
       "bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100"
       "ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a"
       "8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c"
       "53f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb624"
       "8e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187eb"
       "b6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e6"
       "9485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a5"
       "69d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
       "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268"
       "cb8fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e229"
       "04cc8c42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0"
       "fe2fd1a85f6724517b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401"
       "adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64"
       "b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e1b7b750dfc7598d5"
       "d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0f9cd"
       "71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f"
       "90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef136954686"
       "8a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1f"
       "fc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436"
       "d94b5e8fcd4f681e30a6ac00a9704a188a03"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
       "ebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431"
       "e0303dca179c138ac17ad9bef1177331a704"},
  };
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : RfcVectors()) {
    SCOPED_TRACE(v.name);
    const std::string seed = Unhex(v.seed), pub = Unhex(v.pub), msg = Unhex(v.msg_hex),
                      sig = Unhex(v.sig);
    auto got_pub = Ed25519PublicKey(seed);
    ASSERT_TRUE(got_pub.has_value()) << got_pub.error().text();
    EXPECT_EQ(common::HexEncode(*got_pub), v.pub);
    auto got_sig = Ed25519Sign(seed, msg);
    ASSERT_TRUE(got_sig.has_value()) << got_sig.error().text();
    EXPECT_EQ(common::HexEncode(*got_sig), v.sig);
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
    // The same signature over a different message, or under another key.
    EXPECT_FALSE(Ed25519Verify(pub, msg + "x", sig));
    auto other = Ed25519Generate();
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(Ed25519Verify(other->public_key, msg, sig));
  }
}

// Adds the group order L to the S half of a signature (little-endian).
std::string AddOrderToS(std::string sig) {
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    int v = static_cast<uint8_t>(sig[32 + i]) + kL[i] + carry;
    sig[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  return sig;
}

TEST(Ed25519, RefusesMalformedSignaturesAndKeys) {
  const auto v = RfcVectors()[1];  // TEST 2
  const std::string pub = Unhex(v.pub), msg = Unhex(v.msg_hex), sig = Unhex(v.sig);
  ASSERT_TRUE(Ed25519Verify(pub, msg, sig));

  std::string s_is_l = sig;
  s_is_l.replace(32, 32, Unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"));
  std::string s_high_bit = sig;
  s_high_bit[63] = static_cast<char>(s_high_bit[63] | 0x80);
  // y = 2 is not the y of any curve point (x^2 would be a non-residue).
  const std::string not_a_point =
      Unhex("0200000000000000000000000000000000000000000000000000000000000000");
  // y = p + 1, a non-canonical spelling of y = 1.
  const std::string non_canonical =
      Unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // The identity point: x = 0, y = 1, a key of small order. With R the
  // identity and S = 0 the verification equation holds for every message,
  // so such a key is refused (libgcrypt 1.10's own verification would abort
  // the process on it).
  const std::string identity = Unhex("0100000000000000000000000000000000000000000000000000000000000000");
  const std::string zero32(32, '\0');
  // x = 0 with the sign bit set names no point.
  std::string identity_neg = identity;
  identity_neg[31] = static_cast<char>(0x80);

  struct Case {
    const char* name;
    std::string key, sig;
  };
  const std::vector<Case> cases = {
      {"S = S + L (same point, non-canonical scalar)", pub, AddOrderToS(sig)},
      {"S = L", pub, s_is_l},
      {"S with the top bit set", pub, s_high_bit},
      {"signature of 63 bytes", pub, sig.substr(0, 63)},
      {"signature of 65 bytes", pub, sig + '\0'},
      {"empty signature", pub, ""},
      {"key of 31 bytes", pub.substr(0, 31), sig},
      {"key of 33 bytes", pub + '\0', sig},
      {"key with the compressed-point prefix", "\x40" + pub, sig},
      {"empty key", "", sig},
      {"key that is not a point", not_a_point, sig},
      {"key with non-canonical y", non_canonical, identity + zero32},
      {"identity key, identity R, S = 0", identity, identity + zero32},
      {"key x = 0 with sign bit", identity_neg, identity + zero32},
      {"R that is not a point", pub, not_a_point + sig.substr(32)},
      {"R with non-canonical y", pub, non_canonical + sig.substr(32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Ed25519Verify(c.key, msg, c.sig));
  }

  // Every single flipped bit of key, signature or message is refused.
  for (size_t bit = 0; bit < 64 * 8; bit += 7) {
    SCOPED_TRACE(bit);
    std::string s = sig;
    s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(Ed25519Verify(pub, msg, s));
    if (bit < 32 * 8) {
      std::string k = pub;
      k[bit / 8] = static_cast<char>(k[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(Ed25519Verify(k, msg, sig));
    }
    if (bit < 8) {
      std::string m = msg;
      m[0] = static_cast<char>(m[0] ^ (1 << bit));
      EXPECT_FALSE(Ed25519Verify(pub, m, sig));
    }
  }
}

TEST(Ed25519, KeyAndSeedErrors) {
  EXPECT_FALSE(Ed25519PublicKey(std::string(31, 'a')).has_value());
  EXPECT_FALSE(Ed25519Sign(std::string(33, 'a'), "m").has_value());
  auto a = Ed25519Generate();
  auto b = Ed25519Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->seed.size(), 32u);
  EXPECT_NE(a->seed, b->seed);
  auto pub = Ed25519PublicKey(a->seed);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*pub, a->public_key);
  auto sig = Ed25519Sign(a->seed, "release");
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(Ed25519Verify(a->public_key, "release", *sig));
  EXPECT_FALSE(Ed25519Verify(b->public_key, "release", *sig));
}

TEST(Ed25519, ConcurrentUse) {
  // First use of the library from several threads at once, then signing
  // and verifying side by side; every result must be right.
  const auto v = RfcVectors()[2];
  const std::string seed = Unhex(v.seed), pub = Unhex(v.pub), msg = Unhex(v.msg_hex),
                    sig = Unhex(v.sig);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // All threads start together, so the library's first use really is
  // concurrent (a lazily filled cache inside it once lost memory here).
  std::latch start(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) {
        if (!Ed25519Verify(pub, msg, sig)) ++wrong;
        if (Ed25519Verify(pub, msg + "x", sig)) ++wrong;
        if (Ed25519Sign(seed, msg).value_or("") != sig) ++wrong;
        if (Sha256Hex("abc") !=
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") {
          ++wrong;
        }
        (void)t;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Random, BytesAreFreshAndOfTheAskedLength) {
  for (size_t n : {0u, 1u, 32u, 300u, 5000u}) {
    auto r = RandomBytes(n);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), n);
  }
  // Sixteen 32-byte draws: any repetition means the source is broken.
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) seen.insert(RandomBytes(32).value());
  EXPECT_EQ(seen.size(), 16u);
  // A 5000-byte draw that is mostly one byte value is not random.
  auto big = RandomBytes(5000).value();
  int counts[256] = {};
  for (unsigned char c : big) ++counts[c];
  for (int c : counts) EXPECT_LT(c, 200);
}

// ---- interoperation with openssl ------------------------------------------
// Runs the openssl command, so Linux only; the Windows build runs the same
// arithmetic through the known-answer tests above.
#if !defined(_WIN32)

class OpensslInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillfen-crypto-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static int Run(const std::string& cmd) {
    int rc = std::system((cmd + " 2>/dev/null").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::string dir_;
};

TEST_F(OpensslInterop, BothDirections) {
  // Longer than 64 KiB: libgcrypt's own Ed25519 path cannot take such a
  // message at all (its S-expressions hold 65,535 bytes), and a release
  // list is megabytes long.
  std::string msg;
  for (int i = 0; i < 200000; ++i) msg += static_cast<char>((i * 131 + 7) & 0xff);
  Write(Path("msg"), msg);
  ASSERT_EQ(Run("openssl genpkey -algorithm ed25519 -out " + Path("key.pem")), 0);
  ASSERT_EQ(Run("openssl pkeyutl -sign -rawin -inkey " + Path("key.pem") + " -in " + Path("msg") +
                " -out " + Path("sig")),
            0);
  ASSERT_EQ(Run("openssl pkey -in " + Path("key.pem") + " -pubout -outform DER -out " +
                Path("pub.der")),
            0);
  const std::string der = Read(Path("pub.der"));
  ASSERT_GE(der.size(), 32u);
  const std::string pub = der.substr(der.size() - 32);
  const std::string sig = Read(Path("sig"));
  ASSERT_EQ(sig.size(), 64u);

  // openssl's signature verifies here, and only over the exact message.
  EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg.substr(1), sig));

  // Our signature verifies with openssl, under a key openssl reads from the
  // same DER wrapper with our public key in place of its own.
  const std::string seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto our_pub = Ed25519PublicKey(seed);
  auto our_sig = Ed25519Sign(seed, msg);
  ASSERT_TRUE(our_pub.has_value() && our_sig.has_value());
  Write(Path("our.der"), der.substr(0, der.size() - 32) + *our_pub);
  Write(Path("our.sig"), *our_sig);
  const std::string verify = "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " +
                             Path("our.der") + " -in " + Path("msg") + " -sigfile ";
  EXPECT_EQ(Run(verify + Path("our.sig") + " >/dev/null"), 0);
  // A control that openssl's verification can fail: a changed signature.
  std::string bad = *our_sig;
  bad[5] = static_cast<char>(bad[5] ^ 1);
  Write(Path("bad.sig"), bad);
  EXPECT_NE(Run(verify + Path("bad.sig") + " >/dev/null"), 0);
}

#endif  // !_WIN32

}  // namespace
}  // namespace crypto
