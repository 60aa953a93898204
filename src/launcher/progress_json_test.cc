// The "progress" event's shape, which the page relies on: exactly the
// engine record's eight fields under their own names, 64-bit counts kept
// exact.
#include "launcher/progress_json.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using update::Progress;

TEST(ProgressJSONTest, KeysAreTheFieldNames) {
  Progress p{"download", 3, 7, 1234567890123, 2234567890123, 1.5e6, 42.25, ""};
  auto j = nlohmann::json::parse(ProgressJSON(p).dump());
  EXPECT_EQ(j.size(), 8u);
  EXPECT_EQ(j["Phase"], "download");
  EXPECT_EQ(j["FilesDone"], 3);
  EXPECT_EQ(j["FilesTotal"], 7);
  EXPECT_EQ(j["BytesDone"].get<int64_t>(), 1234567890123);
  EXPECT_EQ(j["BytesTotal"].get<int64_t>(), 2234567890123);
  EXPECT_DOUBLE_EQ(j["Speed"].get<double>(), 1.5e6);
  EXPECT_DOUBLE_EQ(j["ETASeconds"].get<double>(), 42.25);
  EXPECT_EQ(j["Current"], "");
}

}  // namespace
}  // namespace launcher
