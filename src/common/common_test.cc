#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/json_text.h"
#include "common/quote.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace common {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"System/StrTable.txt", R"("System/StrTable.txt")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x1b\x7f", R"("\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable non-ASCII kept
      {"\xff" "a\xc3", R"("\xffa\xc3")"},            // invalid UTF-8 bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong form is invalid
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag (format, astral)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is a symbol
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {" ", R"(" ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// The edges of each sequence length: the first and last valid forms beside
// the overlong, surrogate and out-of-range forms next to them, and sequences
// cut short or broken by a byte that does not continue them.
TEST(Utf8Test, DecodeRuneAcceptsOnlyShortestValidForms) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t len;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xc1\xbf", 0, 0},  // overlong
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe0\x9f\xbf", 0, 0},  // overlong
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xed\xa0\x80", 0, 0},  // surrogate
      {"\xed\xbf\xbf", 0, 0},  // surrogate
      {"\xee\x80\x80", 0xE000, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},           // a lone continuation byte
      {"\xe2\x82", 0, 0},       // cut short
      {"\xe2\x28\xa1", 0, 0},  // broken
      {"\xc3\xa9x", 0xE9, 2},   // only the first sequence is read
  };
  for (const auto& c : cases) {
    auto [rune, len] = DecodeRune(c.in, 0);
    EXPECT_EQ(len, c.len) << Quote(c.in);
    if (c.len != 0) {
      EXPECT_EQ(rune, c.rune) << Quote(c.in);
      std::string back;
      AppendRune(back, rune);
      EXPECT_EQ(back, c.in.substr(0, len)) << Quote(c.in);
    }
  }
}

TEST(ErrorTest, WrapKeepsCauseInspectable) {
  Error cause = Error::Cancelled();
  Error wrapped = Error::Wrap("data/a.pak", cause);
  EXPECT_EQ(wrapped.text(), "data/a.pak: context canceled");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "context canceled");
  EXPECT_TRUE(wrapped.is_cancelled());
  EXPECT_FALSE(Error("context canceled").is_cancelled());  // text alone is not the kind
  // A package's own kind: kept by As and found through a wrapper.
  constexpr ErrorKind kDiskFull{"test: disk full"};
  Error full = Error::As(kDiskFull, Error("disk full"));
  EXPECT_EQ(full.text(), "disk full");
  EXPECT_TRUE(full.Is(kDiskFull));
  EXPECT_FALSE(full.is_cancelled());
  EXPECT_TRUE(Error::Wrap("data/a.pak", full).Is(kDiskFull));
  EXPECT_FALSE(Error::Wrap("data/a.pak", full).Is(ErrorKind{"test: disk"}));
}

TEST(StringsTest, Helpers) {
  EXPECT_EQ(TrimSpace(" \t\r\nab c\n"), "ab c");
  EXPECT_EQ(HexDecode("00fFaB").value(), std::string("\x00\xff\xab", 3));
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
  EXPECT_EQ(HexEncode(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(Ellipsize(std::string(180, 'x'), 180), std::string(180, 'x'));
  EXPECT_EQ(Ellipsize(std::string(181, 'x'), 180), std::string(180, 'x') + "...");
  EXPECT_EQ(Lower("C:/GAMES/Äpfel"), "c:/games/äpfel");
  EXPECT_EQ(Fields("  ~  RUNASADMIN\tX "), (std::vector<std::string>{"~", "RUNASADMIN", "X"}));
  EXPECT_EQ(Printf("%.1f GB", 2.04), "2.0 GB");
}

TEST(JSONTextTest, NestedDeeper) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    bool deeper;
  } cases[] = {
      {"flat", R"({"a":1,"b":[1,2]})", 2, false},
      {"one level too many", R"({"a":[[1]]})", 2, true},
      {"exactly the limit", R"([[[]]])", 3, false},
      {"brackets in strings do not count", R"(["[[[{{{", "\"[[["])", 1, false},
      {"an escaped backslash ends before the quote", R"(["\\", [[]]])", 2, true},
      {"not JSON: the brackets still count", "[[[[ x", 3, true},
      {"empty", "", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::JSONNestedDeeper(c.text, c.limit), c.deeper) << c.name;
  }
}

TEST(ContextTest, SleepIsCutShortByStop) {
  std::stop_source src;
  auto start = std::chrono::steady_clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    src.request_stop();
  });
  EXPECT_FALSE(SleepFor(src.get_token(), std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(SleepFor(std::stop_token{}, std::chrono::milliseconds(1)));
}

TEST(ContextTest, ChildFollowsParentButNotBack) {
  std::stop_source parent;
  ChildStopSource child(parent.get_token());
  child.Cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_FALSE(parent.stop_requested());
  ChildStopSource child2(parent.get_token());
  parent.request_stop();
  EXPECT_TRUE(child2.token().stop_requested());
}

}  // namespace
}  // namespace common
