// The bounded runner: every outside program (herdr, git, secret-tool) runs
// through here, so that each bound is written once. A run starts one program
// by its absolute path with an explicit argument list, optionally feeds its
// standard input, captures its output streams up to a cap each, kills it
// (SIGKILL) at its deadline or as soon as the caller asks it to stop, and
// always reaps it and closes every descriptor before returning. The child
// gets descriptors 0 to 2 only (process.h). What a failed run means, and the
// words for it, are the caller's: herdr's runner and the keyring read the
// same outcome differently.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace base {

// A byte buffer that holds at most `limit` bytes. A write that would make it
// longer is refused whole: nothing of it is kept and `exceeded` is set; a
// write that brings it to exactly the limit succeeds.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(size_t limit) : limit_(limit) {}

  // The number of bytes stored: all of `data`, or 0 on refusal with the
  // error "command output limit exceeded".
  Result<size_t> Write(std::string_view data);
  bool exceeded() const { return exceeded_; }
  const std::string& str() const { return data_; }

 private:
  size_t limit_;
  std::string data_;
  bool exceeded_ = false;
};

struct RunRequest {
  // Absolute; anything else is not started. With `find`, a name that
  // FindProgram looks up within the run's deadline; none found is an outcome
  // kNotStarted with an error of kNoProgramIdentity.
  std::string path;
  bool find = false;
  std::vector<std::string> argv;  // argv[0] included
  // The child's environment as "NAME=value" entries; ours when null.
  const std::vector<std::string>* environment = nullptr;
  // Written to its standard input, which then ends; without it the input
  // is the null device. A child that stops reading is no failure of ours,
  // and never raises SIGPIPE here.
  std::optional<std::string_view> input;
  // Captured output streams; one not captured goes to the null device.
  bool capture_out = true;
  bool capture_err = true;
  size_t max_output = 1 << 20;  // per captured stream (see LimitedBuffer)
  // Read on the real steady clock, the one the child's time passes on. It
  // covers finding and starting the program: a start that has not happened
  // by then is given up (kKilled), as is one when a stop is requested
  // (kStopped), and the program is killed once it starts.
  SteadyTime deadline;
  // Once the program has ended or been killed, how long its output streams
  // may stay open (held by a program it started); then they are closed.
  std::chrono::milliseconds stream_wait{250};
  // A requested stop kills the program at once and ends the run.
  std::stop_token stop;
  // Called once, on the calling thread, when the run has taken
  // `notice_after`, its start included, and the program is still running or
  // not yet started (someone may be asked to act).
  std::chrono::steady_clock::duration notice_after = std::chrono::steady_clock::duration::max();
  std::function<void()> notice;
};

struct RunOutcome {
  enum class End {
    kNotStarted,  // start_error says why; nothing ran
    kExited,      // it ended by itself; wait_status says how
    kKilled,      // killed at the deadline (or nothing started past it)
    kStopped,     // killed, or not started, because a stop was requested
  };

  explicit RunOutcome(size_t max_output) : out(max_output), err(max_output) {}

  End end = End::kNotStarted;
  // As waitpid reports it once reaped; kUnknownStatus when someone else
  // reaped it, or it never ran.
  int wait_status = kUnknownStatus;
  std::optional<Error> start_error;
  // An output stream was still open `stream_wait` after the end; we closed it.
  bool streams_held = false;
  LimitedBuffer out;
  LimitedBuffer err;
  // The errno of a write to its input that failed other than by the child
  // no longer reading; 0 otherwise.
  int input_error = 0;

  // True for a run that ended by itself with status 0, its streams closed
  // and neither over the cap.
  bool Clean() const;
};

// Runs `request` to its end as described above. Never fails as a call:
// everything that went wrong is in the outcome.
RunOutcome RunProgram(const RunRequest& request);

}  // namespace base
