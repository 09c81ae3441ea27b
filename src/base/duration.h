// Durations written the way Go's time.Duration writes them: "1s", "1m4s",
// "10m0s", "1h2m3s", "1.5s", "250ms", "0s". Used where a message shows a wait.
#pragma once

#include <chrono>
#include <string>

namespace base {

// The text of `d`: hours, minutes and seconds with the largest unit first and
// zero-valued lower units kept after a larger one; under a second the largest
// fitting unit of ms, µs and ns with a fraction; "0s" for zero.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
