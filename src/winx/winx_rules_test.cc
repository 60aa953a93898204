// The pure rules of winx's internal.h, on every platform (under Wine in the
// Windows build): the size arithmetic of FitWindow, and the path and
// command-line text rules that the backends share.
#include <gtest/gtest.h>

#include <string>

#include "winx/internal.h"

namespace winx {
namespace {

// ---- FitPlacement ----------------------------------------------------------

TEST(FitPlacementTest, ScalesLimitsAndCentres) {
  // The 150 % case shows the arithmetic: 1120 x 680 at 144 dpi scales to 1680 x 1020, the height
  // limit is 92 % of 1040, cut to 956, and the width follows as 1680 * 956 / 1020 = 1574. Half of
  // the space left over gives the position 173, 42.
  struct Case {
    const char* what;
    // The base size counts at 96 dpi, which is 100 %; fw and fh are what the frame adds to the
    // width and height.
    int32_t w, h, dpi, fw, fh;
    // Edges, not a size: left, top, right, bottom, so {1920, 0, 3840, 1040} is 1920 wide.
    internal::rect work;
    internal::WindowPlacement want;
  } cases[] = {
      {"100 % on 1920x1040", 1120, 680, 96, 0, 0, {0, 0, 1920, 1040}, {400, 180, 1120, 680}},
      {"150 %: too tall", 1120, 680, 144, 0, 0, {0, 0, 1920, 1040}, {173, 42, 1574, 956}},
      {"100 % on 1366x728", 1120, 680, 96, 0, 0, {0, 0, 1366, 728}, {132, 29, 1101, 669}},
      {"100 % on 1024x728: width first",
       1120,
       680,
       96,
       0,
       0,
       {0, 0, 1024, 728},
       {41, 78, 942, 571}},
      {"125 % on a second monitor",
       1120,
       680,
       120,
       0,
       0,
       {1920, 0, 3840, 1040},
       {2180, 95, 1400, 850}},
      {"a frame is added and counted in the limits",
       1120,
       680,
       96,
       16,
       39,
       {0, 0, 1920, 1040},
       {392, 160, 1136, 719}},
      {"no work area: centred on the corner, cut toward zero",
       1121,
       681,
       96,
       0,
       0,
       {0, 0, 0, 0},
       {-560, -340, 1121, 681}},
      {"work area above and left of the origin",
       1120,
       680,
       96,
       0,
       0,
       {-1366, -728, 0, 0},
       {-1366 + 132, -728 + 29, 1101, 669}},
      {"zero base size with a frame wider than the limit",
       0,
       0,
       96,
       2000,
       0,
       {0, 0, 1024, 728},
       {41, 364, 942, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The order of the limits shows in the result: on 1024 x 728 cutting the width first gives 942
    // x 571, while cutting the height first would give 942 x 572. An empty work area must leave
    // the size unlimited, or the window would shrink to nothing.
    internal::WindowPlacement p = internal::FitPlacement(c.w, c.h, c.dpi, c.fw, c.fh, c.work);
    EXPECT_EQ(p.x, c.want.x);
    EXPECT_EQ(p.y, c.want.y);
    EXPECT_EQ(p.width, c.want.width);
    EXPECT_EQ(p.height, c.want.height);
  }
}

// ---- Paths -------------------------------------------------------------------

TEST(PathTest, CleanAndDir) {
  struct Case {
    const char *in, *clean, *dir;
  } cases[] = {
      {"/a/b/c", "/a/b/c", "/a/b"},
      {"/a//b/./c/", "/a/b/c", "/a/b/c"},
      {"/a/b/../c", "/a/c", "/a/b/.."},
      {"/../a", "/a", "/"},
      {"/", "/", "/"},
      {"", ".", "."},
      {"a", "a", "."},
      {"../../a", "../../a", "../.."},
      {"a/../..", "..", "a/.."},
      {"./x/", "x", "x"},
  };
  // Cleaning works on the text alone: ".." removes the element before it, is dropped at the root
  // and stays at the front of a relative path, so "a/../.." becomes "..".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::CleanPath(c.in), c.clean);
  }
  // DirPath cleans what is left after the last element.
  EXPECT_EQ(internal::DirPath("/a/b/c"), "/a/b");
  // Cutting off "c" leaves "/a/b/..", which cleans to "/a".
  EXPECT_EQ(internal::DirPath("/a/b/../c"), "/a");
  EXPECT_EQ(internal::DirPath("/a"), "/");
  EXPECT_EQ(internal::DirPath("/"), "/");
  // Without a slash nothing is left, and an empty path cleans to ".".
  EXPECT_EQ(internal::DirPath("a"), ".");
  EXPECT_EQ(internal::DirPath("."), ".");
  // After a trailing slash the last element is empty, so "b" stays.
  EXPECT_EQ(internal::DirPath("a/b/"), "a/b");
}

TEST(PathTest, WindowsCommandLineQuoting) {
  struct Case {
    // Quotes appear only around an argument that is empty or holds a space, a tab or a quote.
    const char *in, *want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},  // backslash before a quote doubled
      {R"(C:\Program Files\Quillfen\)",
       R"("C:\Program Files\Quillfen\\")"},  // before the closing quote
      {R"(C:\Games\Q\)", R"(C:\Games\Q\)"},  // no quoting, no change
      {R"(a\\b c)", R"("a\\b c")"},          // not before a quote: kept
      {"--first-run", "--first-run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // In a\"b the one backslash becomes two and the quote gets its own, three in all. A backslash
    // at the end of a quoted argument is doubled too, or it would escape the closing quote.
    EXPECT_EQ(internal::QuoteWindowsArg(c.in), c.want);
  }
  // Each argument is quoted by itself, then joined by spaces; the empty one must stay as "" or the
  // program would receive one argument fewer.
  EXPECT_EQ(internal::WindowsCommandLine(R"(C:\Program Files\Q\Quillfen.exe)",
                                         {"--install", "", "D:\\G"}),
            R"("C:\Program Files\Q\Quillfen.exe" --install "" D:\G)");
}

}  // namespace
}  // namespace winx
