// The command runner: starts one outside program with an explicit argument
// list and an empty standard input, bounds it in time and in output, and
// always kills and reaps it before returning. Herdr and git both run here.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace herdr {

// A call's context: the moment its work must be over. There is no other
// cancellation in this program, so a deadline is all a context carries.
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

// A byte buffer that holds at most kMaxOutputBytes. A write that would make it
// longer is refused whole: nothing of it is kept and `exceeded` is set.
class LimitedBuffer {
 public:
  // Returns the number of bytes stored: all of `data`, or 0 on refusal with
  // the error "command output limit exceeded".
  base::Result<size_t> Write(std::string_view data);
  bool exceeded() const { return exceeded_; }
  const std::string& str() const { return data_; }

 private:
  std::string data_;
  bool exceeded_ = false;
};

// Runs `name` (looked up in PATH unless it holds a slash) with `args` and a
// deadline 3 s from now or the caller's earlier one, both on the real steady
// clock, which is the one the child's time passes on; SIGKILL at the deadline.
// Fails with "command output limit exceeded" (no output) when either stream
// passed 1 MiB, else with "command failed" when the program could not start,
// ended non-zero, was killed or left its streams open for 250 ms after it
// ended; the output is then the standard error content if it is one valid
// JSON value, else empty. On success returns standard output. The program
// gets our environment, or `environment` ("NAME=value" entries) when given.
RunResult execute(Deadline deadline, const std::string& name, const std::vector<std::string>& args,
                  const std::vector<std::string>* environment = nullptr);

}  // namespace herdr
