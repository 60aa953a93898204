// The reading of Content-Range that both HTTP backends share.
#include "net/content_range.h"

#include <gtest/gtest.h>

#include <string>

namespace net {
namespace {

TEST(ContentRangeTest, ReadsFirstAndTotalOrLeavesThemUnknown) {
  struct Case {
    std::string value;
    int64_t first;
    int64_t total;
  } cases[] = {
      {"bytes 100-199/200", 100, 200},
      {"bytes 0-0/1", 0, 1},
      {"bytes 7549747-12582911/12582912", 7549747, 12582912},
      {"bytes 100-199/*", 100, -1},            // total unknown
      {"bytes 100-199/150", 100, -1},          // a total inside the range is no total
      {"bytes 200-100/300", -1, -1},           // out of order
      {"bytes */300", -1, -1},                 // the answer to an unsatisfiable range
      {"bytes 100-199", -1, -1},               // no total part
      {"items 100-199/200", -1, -1},           // another unit
      {"bytes -1-199/200", -1, -1},
      {"bytes 1000000000000000000-1000000000000000001/*", -1, -1},  // beyond 18 digits
      {"", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ResponseHead h;
    h.range_first = 5;  // what an earlier hop left
    h.range_total = 5;
    ReadContentRange(c.value, &h);
    EXPECT_EQ(h.range_first, c.first);
    EXPECT_EQ(h.range_total, c.total);
  }
}

}  // namespace
}  // namespace net
