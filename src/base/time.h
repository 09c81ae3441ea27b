// Time as the program reads and writes it: the steady clock that deadlines
// are decided by, handed in where a deadline is decided so that tests can
// move it instead of sleeping, and the wall-clock instants that records
// report, written as RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace base {

// Reads a steady clock. The real one is SteadyNow; a test hands in a clock
// of its own that moves only when the test says so.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The real steady clock's current time.
std::chrono::steady_clock::time_point SteadyNow();

// A wall-clock instant in UTC: whole seconds since the Unix epoch and the
// nanoseconds into that second (0 to 999999999). Kept as two counts rather
// than a sys_time of nanoseconds, whose 64 bits span only the years 1678 to
// 2262, so that any instant can be held, and refused where it is written.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// The current wall-clock time.
Timestamp WallNow();

// `t` as RFC 3339 text in UTC, as Go's time.Time writes it in JSON:
// "2025-12-15T14:00:00Z", with a fraction of up to nine digits whose
// trailing zeros are dropped ("2025-12-15T14:00:00.12Z") and none when the
// nanoseconds are zero. Four-digit years only: fails with "year outside of
// range [0,9999]" for an instant before year 0 or after year 9999.
Result<std::string> FormatRFC3339(Timestamp t);

}  // namespace base
