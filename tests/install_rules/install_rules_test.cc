// The install record, the moment of installing and the installer's figures.
#include "winx/install_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "testsupport/env.h"

namespace winx {
namespace {

// Table-driven checks of the install record, the text of the moment of installing, and the size
// and free-space figures. Each encoded record is decoded again, so both directions must agree. The
// time tests share one moment: one formats it with fixed offsets, the other takes the offset from
// the C library and feeds it back into the formatter.
constexpr int64_t kMoment = 1740828896;  // 2025-03-01T11:34:56Z

TEST(InstallRecord, EncodesCompactlyInOrder) {
  const std::string at = "2025-03-01T12:34:56+01:00";
  struct Case {
    InstallInfo info;
    std::string want;
  } cases[] = {
      {{at, true, false, false}, R"({"installed":"2025-03-01T12:34:56+01:00","desktopShortcut":true})"},
      {{at, true, true, true},
       R"({"installed":"2025-03-01T12:34:56+01:00","desktopShortcut":true,)"
       R"("desktopShortcutMade":true,"startMenuShortcutMade":true})"},
      {{at, false, false, true},
       R"({"installed":"2025-03-01T12:34:56+01:00","desktopShortcut":false,)"
       R"("startMenuShortcutMade":true})"},
      {{"", false, false, false}, R"({"installed":"","desktopShortcut":false})"},
      {{"a\"b<c\n", false, false, false}, R"({"installed":"a\"b\u003cc\n","desktopShortcut":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeInstallInfo(c.info), c.want);
    auto back = DecodeInstallInfo(c.want);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.info);
  }
}

// Absent and null keys leave a field at its default, and an unknown key is skipped. A known key of
// the wrong type, text after the object, another top-level type or invalid UTF-8 refuses the whole
// record.
TEST(InstallRecord, Decodes) {
  struct Case {
    const char* text;
    std::optional<InstallInfo> want;  // nullopt: cannot be decoded
  } cases[] = {
      {"{}", InstallInfo{}},
      {R"({"installed":"x","future":{"a":[1]},"desktopShortcut":true})", InstallInfo{"x", true}},
      {R"({"installed":null,"desktopShortcutMade":null})", InstallInfo{}},
      {"{\n  \"startMenuShortcutMade\": true\n}\n", InstallInfo{"", false, false, true}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"{} x", std::nullopt},
      {"[]", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"desktopShortcut":"yes"})", std::nullopt},
      {R"({"installed":5})", std::nullopt},
      {R"({"startMenuShortcutMade":1})", std::nullopt},
      {"{\"installed\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeInstallInfo(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().text());
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(InstallTime, RFC3339) {
  struct Case {
    int64_t t;
    // Seconds east of UTC, cut down to whole minutes: 1172 s is 19 min 32 s, so the clock moves by
    // 19 minutes and the suffix reads +00:19. 59 s leaves no whole minute and gives Z.
    int32_t offset;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {kMoment, 0, "2025-03-01T11:34:56Z"},
      {kMoment, 3600, "2025-03-01T12:34:56+01:00"},
      {kMoment, -18000, "2025-03-01T06:34:56-05:00"},
      {kMoment, 20700, "2025-03-01T17:19:56+05:45"},
      {kMoment, -12600, "2025-03-01T08:04:56-03:30"},
      {kMoment, -1800, "2025-03-01T11:04:56-00:30"},   // the sign below one hour
      {kMoment, 50400, "2025-03-02T01:34:56+14:00"},   // into the next day
      {kMoment, -43200, "2025-02-28T23:34:56-12:00"},  // back into the last
      {kMoment, 1172, "2025-03-01T11:53:56+00:19"},    // whole minutes, same moment
      {kMoment, 59, "2025-03-01T11:34:56Z"},
      {1709251199, 0, "2024-02-29T23:59:59Z"},
      {1709251199, 1, "2024-02-29T23:59:59Z"},
      {4107538800, 3600, "2100-03-01T00:00:00+01:00"},  // 2100 has no 29 February
      {253402300799, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.want);
  }
}

// The offset read from the C library's local time, in zones given as POSIX
// TZ rules (no time zone database needed), agrees with the library's own
// clock text.
TEST(InstallTime, OffsetOfLocalTime) {
  // POSIX TZ rules count west as positive, so QST-5:45 lies east of UTC: 5 h 45 min is 20700 s.
  struct Case {
    const char* tz;
    int32_t offset;
  } cases[] = {{"UTC0", 0}, {"QST-5:45", 20700}, {"QST+3:30", -12600}, {"QST-14", 50400},
               {"QST+12", -43200}};
  testsupport::ScopedEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    env.Set("TZ", c.tz);
    // localtime_r is not required to read TZ again, so the change is applied here.
    tzset();
    const std::time_t t = static_cast<std::time_t>(kMoment);
    std::tm local{};
#if defined(_WIN32)
    ASSERT_EQ(localtime_s(&local, &t), 0);
#else
    ASSERT_NE(localtime_r(&t, &local), nullptr);
#endif
    EXPECT_EQ(OffsetOfLocalTime(t, local), c.offset);
    char clock[32];
    std::strftime(clock, sizeof clock, "%Y-%m-%dT%H:%M:%S", &local);
    EXPECT_TRUE(FormatRFC3339(kMoment, OffsetOfLocalTime(t, local)).starts_with(clock));
  }
  env.Unset("TZ");
  tzset();
}

// The finite rows work out at 870000 KB per GB: 6.1 gives 5307000. Negative sizes and NaN become
// 0, and results too large for uint32_t stop at its maximum instead of wrapping.
TEST(InstallFigures, EstimatedSize) {
  struct Case {
    double gb;
    uint32_t want;
  } cases[] = {
      {6, 5220000},
      {6.1, 5307000},
      {0.5, 435000},
      {1.15, 1000500},
      {0, 0},
      {-1, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e9, 4294967295u},
      {std::numeric_limits<double>::infinity(), 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gb);
    EXPECT_EQ(EstimatedSizeKB(c.gb), c.want);
  }
}

// A GB is 10^9 bytes here, and nullopt means enough space. The exact bytes decide, not the rounded
// figure: 5999999999 is one byte short, yet prints as 6.0 GB.
TEST(InstallFigures, SpaceShortfall) {
  EXPECT_EQ(SpaceShortfall(4200000000, 6), "The drive has 4.2 GB free; the game needs about 6 GB.");
  EXPECT_EQ(SpaceShortfall(6000000000, 6), std::nullopt);  // exactly enough
  EXPECT_EQ(SpaceShortfall(5999999999, 6), "The drive has 6.0 GB free; the game needs about 6 GB.");
  EXPECT_EQ(SpaceShortfall(0, 0), std::nullopt);
}

}  // namespace
}  // namespace winx
