#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/quote.h"
#include "common/strings.h"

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

TEST(ErrorTest, WrapKeepsCauseInspectable) {
  Error cause = Error::Cancelled();
  Error wrapped = Error::Wrap("data/a.pak", cause);
  EXPECT_EQ(wrapped.text(), "data/a.pak: context canceled");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "context canceled");
  EXPECT_TRUE(wrapped.is_cancelled());
  EXPECT_FALSE(Error("context canceled").is_cancelled());  // text alone is not the kind
  Error fatal = Error::As(ErrorKind::kFatal, Error("disk full"));
  EXPECT_EQ(fatal.text(), "disk full");
  EXPECT_TRUE(fatal.Is(ErrorKind::kFatal));
  EXPECT_FALSE(fatal.is_cancelled());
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
