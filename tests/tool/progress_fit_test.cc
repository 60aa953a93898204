// The fitting of quillfen-tool's live progress lines to a terminal's width,
// with figures as large as a real release gives (the end-to-end runs on a
// pseudo-terminal are in tests/e2e_update/progress_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tool_progress.h"

namespace tool {
namespace {

TEST(ProgressFit, ShortensThenDropsTheLeastNeededFields) {
  // A large release: many files, hundreds of GB, hours left.
  const std::vector<ProgressField> fields = {
      {"123456/654321 files", "123456/654321", 2},
      {"123.45 GB of 456.78 GB", "123.45/456.78 GB", 3},
      {"123.4 MB/s", "", 0},
      {"12:34:56 left", "12:34:56", 1},
  };
  struct Case {
    size_t room;
    std::string line;
  } cases[] = {
      {200, "download 34%: 123456/654321 files, 123.45 GB of 456.78 GB, 123.4 MB/s, 12:34:56 left"},
      // 80 columns: the short forms.
      {LiveRoom(80), "download 34%: 123456/654321, 123.45/456.78 GB, 123.4 MB/s, 12:34:56"},
      {60, "download 34%: 123456/654321, 123.45/456.78 GB, 12:34:56"},
      // 40 columns: the speed, the time left and the files go, in that order.
      {LiveRoom(40), "download 34%: 123.45/456.78 GB"},
      {20, "download 34%"},
      {5, "downl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    const std::string line = FitProgressLine("download 34%", fields, c.room);
    EXPECT_EQ(line, c.line);
    EXPECT_LE(line.size(), c.room);
  }
  EXPECT_EQ(FitProgressLine("check 5%", {}, 40), "check 5%");
}

TEST(ProgressFit, PercentRoomAndShortAmounts) {
  struct Case {
    int64_t done, total;
    std::string text;
  } cases[] = {{0, 0, ""},
               {5, 0, ""},
               {1, 3, " 33%"},
               {999, 1000, " 99%"},
               {1000, 1000, " 100%"},
               {-1, 10, " 0%"},
               {20, 10, " 100%"},
               {9223372036854775807, 9223372036854775807, " 100%"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Percent(c.done, c.total), c.text) << c.done << " of " << c.total;
  }
  // Never the last column, and room for an echoed "^C".
  EXPECT_EQ(LiveRoom(80), 77u);
  EXPECT_EQ(LiveRoom(40), 37u);
  EXPECT_EQ(LiveRoom(2), 1u);
  EXPECT_EQ(ShortAmounts("1.2 MB", "2.5 MB"), "1.2/2.5 MB");
  EXPECT_EQ(ShortAmounts("120.0 kB", "2.5 MB"), "120.0 kB/2.5 MB");
  EXPECT_EQ(ShortAmounts("0 B", "0 B"), "0/0 B");
}

}  // namespace
}  // namespace tool
