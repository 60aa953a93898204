// Tests of the gzip reader: every kind of damage gives its one text however
// the data is cut into pieces and however small the output buffer is, so
// the release list (read whole), the objects (read as they stream in) and
// the publisher's tool (read from files) all agree.
#include "common/gzip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/release.h"

namespace common {
namespace {

using testsupport::Gzip;
using testsupport::Noise;

// Reads `data` in pieces of `piece` bytes into buffers of `cap` bytes: the
// content, or the error text prefixed with "error: ".
std::string Stream(std::string_view data, size_t piece, size_t cap) {
  GzipReader reader;
  std::string out;
  std::vector<char> buf(cap);
  for (size_t at = 0; at < data.size(); at += piece) {
    reader.Feed(data.substr(at, piece));
    while (!reader.NeedsInput()) {
      auto n = reader.Read(buf.data(), buf.size());
      if (!n) return "error: " + n.error().text();
      out.append(buf.data(), *n);
    }
  }
  if (auto st = reader.End(); !st) return "error: " + st.error().text();
  return out;
}

TEST(GzipTest, SameResultForEveryCut) {
  const std::string text = "{\"format\":1,\"files\":[" + std::string(5000, ' ') + "]}";
  const std::string good = Gzip(text);
  const std::string noise = Noise(100000, 3);
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  std::string bad_len = good;
  bad_len[bad_len.size() - 1] ^= 0x01;
  std::string bad_method = good;
  bad_method[2] = 7;
  std::string bad_flags = good;
  bad_flags[3] = static_cast<char>(0xe0);  // reserved flag bits
  const std::string stored = Gzip(noise, 0);
  std::string bad_block = stored;
  bad_block[10] = static_cast<char>(0x07);  // block type 3 does not exist

  struct Case {
    std::string name;
    std::string data;
    std::string want;  // the content, or "error: " + text
  } cases[] = {
      {"whole", good, text},
      {"incompressible, stored blocks", stored, noise},
      {"two members", good + Gzip("tail"), text + "tail"},
      {"empty member", Gzip(""), ""},
      {"empty", "", "error: EOF"},
      {"short header", good.substr(0, 6), "error: unexpected EOF"},
      {"header only", good.substr(0, 10), "error: unexpected EOF"},
      {"cut short", good.substr(0, good.size() - 12), "error: unexpected EOF"},
      {"trailer cut", good.substr(0, good.size() - 1), "error: unexpected EOF"},
      {"not gzip", text, "error: gzip: invalid header"},
      {"short and not gzip", "abc", "error: unexpected EOF"},
      {"compression method", bad_method, "error: gzip: invalid header"},
      {"reserved flags", bad_flags, "error: gzip: invalid header"},
      {"crc", bad_crc, "error: gzip: invalid checksum"},
      {"length", bad_len, "error: gzip: invalid checksum"},
      {"corrupt block", bad_block, "error: flate: invalid block type"},
      {"trailing junk", good + "junk and more junk", "error: gzip: invalid header"},
      {"short trailing junk", good + "xy", "error: gzip: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = Gunzip(c.data, 1 << 30);
    EXPECT_EQ(whole ? *whole : "error: " + whole.error().text(), c.want);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.data.size() + 1}) {
      for (size_t cap : {size_t{1}, size_t{100}, size_t{1} << 16}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + ", buffer " + std::to_string(cap));
        if (piece == 1 && cap == 1 && c.data.size() > 20000) continue;  // slow, nothing new
        EXPECT_EQ(Stream(c.data, piece, cap), c.want);
      }
    }
  }
}

TEST(GzipTest, GunzipCutsAtTheLimitWithoutLookingFurther) {
  const std::string text(10000, 'a');
  std::string damaged = Gzip(text);
  damaged[damaged.size() - 8] ^= 0x01;  // the CRC, only checked at the end
  for (int64_t limit : {int64_t{1}, int64_t{4096}, int64_t{9999}}) {
    SCOPED_TRACE(limit);
    auto cut = Gunzip(damaged + "junk", limit);
    ASSERT_TRUE(cut) << cut.error().text();
    EXPECT_EQ(*cut, text.substr(0, static_cast<size_t>(limit)));
  }
  // With room for one byte more, the end of the stream is read and checked.
  auto whole = Gunzip(damaged, 10001);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(), "gzip: invalid checksum");
  // An error is final: the reader says it again instead of reading on.
  GzipReader reader;
  reader.Feed("not gzip at all");
  char buf[64];
  EXPECT_FALSE(reader.Read(buf, sizeof buf));
  EXPECT_TRUE(reader.NeedsInput());
  reader.Feed(Gzip("x"));
  auto again = reader.Read(buf, sizeof buf);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "gzip: invalid header");
  EXPECT_EQ(reader.End().error().text(), "gzip: invalid header");
}

// A gzip member with a comment field of `comment` in its header.
std::string WithComment(const std::string& member, const std::string& comment) {
  std::string z = member;
  z[3] = static_cast<char>(z[3] | 0x10);  // FCOMMENT
  return z.substr(0, 10) + comment + '\0' + z.substr(10);
}

// A gzip member whose header carries a CRC (FHCRC), here a wrong one.
std::string WithHeaderCrc(const std::string& member) {
  std::string z = member;
  z[3] = static_cast<char>(z[3] | 0x02);
  return z.substr(0, 10) + std::string("\x12\x34", 2) + z.substr(10);
}

// The whole-object decoder vouches only for exactly one whole member whose
// content fits; everything else is left to the streaming reader, which must
// then give its own answer.
TEST(GzipTest, WholeDecoderVouchesOnlyForOneWholeMemberThatFits) {
  const std::string text = std::string(70000, 'q') + Noise(30000, 5);
  const std::string member = Gzip(text);
  std::string damaged = member;
  damaged[damaged.size() - 6] ^= 0x55;  // the CRC-32
  struct Case {
    const char* name;
    std::string data;
    size_t cap;
    bool done;  // with a decoder in the build
  };
  const std::vector<Case> cases = {
      {"one member", member, text.size() + 1, true},
      {"one member, room for exactly its content", member, text.size(), true},
      {"with a header comment", WithComment(member, "made by the publisher"), text.size(), true},
      // The streaming reader checks a header CRC; the whole decoder leaves it.
      {"with a header CRC", WithHeaderCrc(member), text.size(), false},
      {"content one byte larger than the room", member, text.size() - 1, false},
      {"two members", member + Gzip("tail"), text.size() + 4, false},
      {"bytes after the member", member + "junk", text.size(), false},
      {"wrong checksum", damaged, text.size(), false},
      {"cut short", member.substr(0, member.size() - 1), text.size(), false},
      {"not gzip", "plain bytes, not gzip", text.size(), false},
      {"nothing", "", text.size(), false},
  };
  std::vector<char> out(text.size() + 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WholeGzipResult r = GunzipWhole(c.data, out.data(), c.cap);
    if (c.done && HaveWholeGunzip()) {
      ASSERT_EQ(r.outcome, WholeGzip::kDone);
      EXPECT_EQ(std::string(out.data(), r.size), text);
    } else {
      EXPECT_EQ(r.outcome, WholeGzip::kUnsure);
    }
  }
}

}  // namespace
}  // namespace common
