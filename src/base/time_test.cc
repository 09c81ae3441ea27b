/*
 * Checks the RFC 3339 formatter against a table of known texts and at both ends of its year range,
 * then checks that the wall clock agrees with the system clock. Each table case runs under a
 * trace, so a failure names the instant it came from.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The texts Go's time.Time gives in JSON for the same instants.
TEST(FormatRFC3339Test, UTCWithTrimmedFraction) {
  struct Case {
    Timestamp t;
    const char* want;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1765807200, 0}, "2025-12-15T14:00:00Z"},
      {{1765807200, 500000000}, "2025-12-15T14:00:00.5Z"},
      {{1765807200, 123456789}, "2025-12-15T14:00:00.123456789Z"},
      {{1765807200, 1000}, "2025-12-15T14:00:00.000001Z"},
      {{1765807200, 999999999}, "2025-12-15T14:00:00.999999999Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-2203891200, 0}, "1900-03-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = FormatRFC3339(c.t);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The first two instants lie just outside the range: the first second of year 10000, and one
// nanosecond before year 0. The other two are the extremes of the 64-bit count.
TEST(FormatRFC3339Test, RefusesYearsBeyondFourDigits) {
  for (Timestamp t : {Timestamp{253402300800, 0}, Timestamp{-62167219201, 999999999},
                      Timestamp{INT64_MAX, 0}, Timestamp{INT64_MIN, 0}}) {
    SCOPED_TRACE(t.seconds);
    auto got = FormatRFC3339(t);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "year outside of range [0,9999]");
  }
}

TEST(WallNowTest, ReadsTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const Timestamp now = WallNow();
  const auto after = std::chrono::system_clock::now();
  // Puts the two counts back together as one instant, which must fall between the readings taken
  // before and after. That would fail if the fraction were lost or counted twice.
  const auto held = std::chrono::sys_seconds{std::chrono::seconds{now.seconds}} +
                    std::chrono::nanoseconds{now.nanos};
  EXPECT_GE(held, before);
  EXPECT_LE(held, after);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);
}

}  // namespace
}  // namespace base
