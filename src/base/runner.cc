#include "base/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/quote.h"
#include "base/time.h"

namespace base {
namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kLimitExceeded = "command output limit exceeded";
// Without a way to be woken, a stop is noticed by polling this often.
constexpr auto kStopPollInterval = std::chrono::milliseconds(20);

// One captured output stream of the child, which it owns, and its buffer.
struct Stream {
  Stream(int fd, LimitedBuffer& buffer) : fd(fd), buffer(buffer) {}

  UniqueFd fd;
  LimitedBuffer& buffer;

  bool open() const { return fd.valid(); }
  // Reads what is there. A refused write ends the copy and closes our end,
  // so a flooding child meets a broken pipe instead of a full one.
  void Drain() {
    char chunk[64 * 1024];
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) return fd.Reset();
    if (!buffer.Write(std::string_view(chunk, static_cast<size_t>(n)))) fd.Reset();
  }
};

// The child's standard input and what is left to write to it.
struct Input {
  UniqueFd fd;
  std::string_view left;
  int error = 0;

  bool pending() const { return fd.valid(); }
  // Writes what the socket takes now; closes our end once all is written
  // (the child reads the end of its input) or the child stopped reading.
  void Feed() {
    while (!left.empty()) {
      ssize_t n = send(fd.get(), left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        if (errno != EPIPE && errno != ECONNRESET) error = errno;
        break;
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
    fd.Reset();
  }
};

// Wakes the run's poll when a stop is requested.
struct WakeUp {
  int fd;
  void operator()() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
};

int MillisUntil(Steady::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

Result<size_t> LimitedBuffer::Write(std::string_view data) {
  if (data.size() > limit_ - data_.size()) {
    exceeded_ = true;
    return Fail(kLimitExceeded);
  }
  data_.append(data);
  return data.size();
}

bool RunOutcome::Clean() const {
  return end == End::kExited && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 &&
         !streams_held && !out.exceeded() && !err.exceeded();
}

RunOutcome RunProgram(const RunRequest& request) {
  RunOutcome outcome(request.max_output);
  const Steady::time_point started = SteadyNow();
  if (!request.find && !request.path.starts_with('/')) {
    outcome.start_error = Error("exec: " + Quote(request.path) + ": not an absolute path");
    return outcome;
  }
  if (request.stop.stop_requested()) {
    outcome.end = RunOutcome::End::kStopped;
    return outcome;
  }
  if (SteadyNow() >= request.deadline) {
    outcome.end = RunOutcome::End::kKilled;
    return outcome;
  }

  SpawnOptions options;
  options.in = request.input ? Stdio::Socket : Stdio::Null;
  options.out = request.capture_out ? Stdio::Pipe : Stdio::Null;
  options.err = request.capture_err ? Stdio::Pipe : Stdio::Null;
  options.environment = request.environment;
  options.find = request.find;
  options.give_up_at = request.deadline;
  options.stop = request.stop;
  bool noticed = !request.notice;
  if (!noticed && request.notice_after < request.deadline - started) {
    options.notice_at = started + request.notice_after;
    options.notice = [&] {
      noticed = true;
      request.notice();
    };
  }
  Result<Child> spawned = Spawn(request.path, request.argv, options);
  if (!spawned) {
    if (spawned.error().Is(&kGaveUpIdentity)) {
      outcome.end = request.stop.stop_requested() ? RunOutcome::End::kStopped : RunOutcome::End::kKilled;
    } else {
      outcome.start_error = spawned.error();
    }
    return outcome;
  }
  // Whatever happens below, the child is killed and reaped when this scope
  // is left, and every descriptor closed.
  Child child = std::move(*spawned);
  Stream out(child.ReleaseOut(), outcome.out);
  Stream err(child.ReleaseErr(), outcome.err);
  Input in{UniqueFd(child.ReleaseIn()), request.input.value_or(std::string_view())};
  if (in.pending()) in.Feed();

  UniqueFd wake;
  std::optional<std::stop_callback<WakeUp>> on_stop;
  if (request.stop.stop_possible()) {
    wake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.valid()) on_stop.emplace(request.stop, WakeUp{wake.get()});
  }

  bool exited = false;
  bool killed = false;
  bool stopped = false;
  std::optional<Steady::time_point> stream_deadline;
  for (;;) {
    if (request.stop.stop_requested()) {
      stopped = true;
      break;
    }
    const Steady::time_point now = SteadyNow();
    if (!exited && !killed && now >= request.deadline) {
      child.Kill();
      killed = true;
    }
    if ((exited || killed) && !stream_deadline) {
      stream_deadline = now + request.stream_wait;
      in.fd.Reset();
    }
    if (exited && !out.open() && !err.open()) break;
    if (stream_deadline && now >= *stream_deadline) {
      outcome.streams_held = out.open() || err.open();
      break;
    }
    if (!noticed && !exited && !killed && now - started >= request.notice_after) {
      noticed = true;
      request.notice();
    }

    pollfd fds[5];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out.open()) fds[out_i = static_cast<int>(n++)] = {out.fd.get(), POLLIN, 0};
    if (err.open()) fds[err_i = static_cast<int>(n++)] = {err.fd.get(), POLLIN, 0};
    if (in.pending()) fds[in_i = static_cast<int>(n++)] = {in.fd.get(), POLLOUT, 0};
    if (!exited) fds[pid_i = static_cast<int>(n++)] = {child.pidfd(), POLLIN, 0};
    if (wake.valid()) fds[n++] = {wake.get(), POLLIN, 0};

    Steady::time_point until = stream_deadline ? *stream_deadline : request.deadline;
    if (!noticed && !killed) {
      // No overflow: notice_after is less than the time left to the
      // deadline whenever it can still matter.
      until = std::min(until, started + std::min(request.notice_after, request.deadline - started));
    }
    int timeout = MillisUntil(until);
    if (request.stop.stop_possible() && !wake.valid()) {
      timeout = std::min(timeout, static_cast<int>(kStopPollInterval.count()));
    }
    int ready = poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (out_i >= 0 && fds[out_i].revents != 0) out.Drain();
    if (err_i >= 0 && fds[err_i].revents != 0) err.Drain();
    if (in_i >= 0 && fds[in_i].revents != 0) in.Feed();
    if (pid_i >= 0 && fds[pid_i].revents != 0) {
      // The process has ended, so this returns at once.
      outcome.wait_status = child.Wait();
      exited = true;
    }
  }

  on_stop.reset();
  out.fd.Reset();
  err.fd.Reset();
  in.fd.Reset();
  outcome.input_error = in.error;
  if (!exited) {
    // Killed, stopped, or the wait for it failed: it must not outlive us.
    child.Kill();
    outcome.wait_status = child.Wait();
  }
  outcome.end = stopped                ? RunOutcome::End::kStopped
                : exited && !killed    ? RunOutcome::End::kExited
                                       : RunOutcome::End::kKilled;
  return outcome;
}

}  // namespace base
