// The command runner of herdr and git: Herdr's own bounds (3 s, 1 MiB per
// stream, 250 ms for the streams) and the reading of a run's outcome, over
// the program's one bounded runner (base/runner.h), which kills and reaps
// every child before returning.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace herdr {

// A call's context is the moment its work must be over, and, where a call
// can be cancelled, a std::stop_token beside it.
using Deadline = std::chrono::steady_clock::time_point;

// The earlier of `caller` and `budget` after the clock's now, as a derived
// context is.
Deadline Within(const base::Clock& clock, Deadline caller,
                std::chrono::steady_clock::duration budget);

// True once the clock has reached the deadline.
bool Done(const base::Clock& clock, Deadline deadline);

// Output of a run. `error` is set when the run failed; `output` may then
// still hold the standard error content (see execute).
struct RunResult {
  std::string output;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

constexpr size_t kMaxOutputBytes = 1 << 20;
constexpr auto kCommandTimeout = std::chrono::seconds(3);
constexpr auto kStreamWait = std::chrono::milliseconds(250);

// Runs `name` (looked up in PATH unless it holds a slash; only an absolute
// path runs) with `args`, an empty input and a deadline 3 s from now or the
// caller's earlier one, both on the real steady clock, which is the one the
// child's time passes on; SIGKILL at the deadline, or at once when `stop` is
// requested. Fails with "command output limit exceeded" (no output) when
// either stream passed 1 MiB, else with "command failed" when the program
// could not start, ended non-zero, was killed or left its streams open for
// 250 ms after it ended; the output is then the standard error content if it
// is one valid JSON value, else empty. On success returns standard output.
// The program gets our environment, or `environment` ("NAME=value" entries).
RunResult execute(Deadline deadline, const std::string& name, const std::vector<std::string>& args,
                  const std::vector<std::string>* environment = nullptr,
                  std::stop_token stop = {});

}  // namespace herdr
