/*
 * Checks FormatDuration against a table of nanosecond counts and expected texts, from zero through
 * each sub-second unit to both ends of the 64-bit range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <climits>

namespace base {
namespace {

using std::chrono::nanoseconds;

// The texts Go's time.Duration.String gives for the same values.
TEST(FormatDurationTest, MatchesGoDurationText) {
  // LLONG_MIN has no positive 64-bit counterpart, so its text ends in 808s, one nanosecond beyond
  // the 807s of LLONG_MAX.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {3300000000, "3.3s"},
      {1000000000, "1s"},
      {2000000000, "2s"},
      {64000000000, "1m4s"},
      {128000000000, "2m8s"},
      {512000000000, "8m32s"},
      {600000000000, "10m0s"},
      {3600000000000, "1h0m0s"},
      {4 * 3600000000000 + 5 * 60000000000 + 6000000000, "4h5m6s"},
      {5 * 60000000000 + 1000001, "5m0.001000001s"},
      {-1000000000, "-1s"},
      {LLONG_MAX, "2562047h47m16.854775807s"},
      {LLONG_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its expected text.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

}  // namespace
}  // namespace base
