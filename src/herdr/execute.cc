#include "herdr/execute.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/process.h"
#include "json/value.h"

namespace herdr {
namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kLimitExceeded = "command output limit exceeded";
constexpr const char* kCommandFailed = "command failed";
// Without a pidfd the child's end is noticed by polling this often.
constexpr auto kExitPollInterval = std::chrono::milliseconds(5);

RunResult Failed() { return RunResult{"", base::Error(kCommandFailed)}; }

// A descriptor that can tell when the process ends; none (-1) where the
// kernel has none.
base::UniqueFd OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return base::UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return base::UniqueFd();
#endif
}

// One output stream of the child, which it owns, and the buffer it fills.
struct Stream {
  explicit Stream(int fd) : fd(fd) {}

  base::UniqueFd fd;
  LimitedBuffer buffer;

  bool open() const { return fd.valid(); }
  void Close() { fd.Reset(); }
  // Reads what is there. A refused write ends the copy and closes our end,
  // so a flooding child meets a broken pipe instead of a full one.
  void Drain() {
    char chunk[64 * 1024];
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) return Close();
    if (!buffer.Write(std::string_view(chunk, static_cast<size_t>(n)))) Close();
  }
};

int MillisUntil(Steady::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

Deadline Within(const base::Clock& clock, Deadline caller, Steady::duration budget) {
  return std::min(caller, clock() + budget);
}

bool Done(const base::Clock& clock, Deadline deadline) { return clock() >= deadline; }

base::Result<size_t> LimitedBuffer::Write(std::string_view data) {
  if (data.size() > kMaxOutputBytes - data_.size()) {
    exceeded_ = true;
    return base::Fail(kLimitExceeded);
  }
  data_.append(data);
  return data.size();
}

RunResult execute(Deadline caller, const std::string& name, const std::vector<std::string>& args,
                  const std::vector<std::string>* environment) {
  const base::Clock steady = base::SteadyNow;
  const Deadline deadline = Within(steady, caller, kCommandTimeout);
  if (Done(steady, deadline)) return Failed();
  std::string path = name;
  if (name.find('/') == std::string::npos) {
    auto found = base::LookPath(name);
    // A relative PATH entry would let the current directory choose the
    // program; Go's LookPath refuses such a result, and so do we.
    if (!found || !found->starts_with('/')) return Failed();
    path = *found;
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  base::SpawnOptions options;
  options.environment = environment;
  auto spawned = base::Spawn(path, argv, options);
  if (!spawned) return Failed();
  // Whatever happens below, the child is killed and reaped when this scope
  // is left, and every descriptor closed.
  base::Child child = std::move(*spawned);
  const base::UniqueFd pidfd = OpenPidfd(child.pid());
  Stream out(child.ReleaseOut());
  Stream err(child.ReleaseErr());
  bool exited = false;
  bool killed = false;
  bool forced = false;
  int status = 0;
  std::optional<Steady::time_point> stream_deadline;

  auto reap_if_exited = [&] {
    if (std::optional<int> st = child.TryWait()) {
      exited = true;
      status = *st;
    }
  };

  for (;;) {
    if (!exited && !killed && Done(steady, deadline)) {
      child.Kill();
      killed = true;
    }
    if ((exited || killed) && !stream_deadline) stream_deadline = Steady::now() + kStreamWait;
    if (exited && !out.open() && !err.open()) break;
    if (stream_deadline && Steady::now() >= *stream_deadline) {
      if (out.open() || err.open()) forced = true;
      break;
    }

    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out.open()) fds[out_i = n++] = {out.fd.get(), POLLIN, 0};
    if (err.open()) fds[err_i = n++] = {err.fd.get(), POLLIN, 0};
    if (!exited && pidfd.valid()) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};

    int timeout = MillisUntil(stream_deadline ? *stream_deadline : deadline);
    if (!exited && !pidfd.valid()) {
      timeout = std::min(timeout, static_cast<int>(kExitPollInterval.count()));
    }
    int ready = poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if (out_i >= 0 && fds[out_i].revents != 0) out.Drain();
      if (err_i >= 0 && fds[err_i].revents != 0) err.Drain();
    }
    if (!exited) reap_if_exited();
  }

  out.Close();
  err.Close();
  if (!exited) {
    // Killed, or the loop ended on a poll fault: the child must not outlive us.
    child.Kill();
    status = child.Wait();
  }

  if (out.buffer.exceeded() || err.buffer.exceeded()) {
    return RunResult{"", base::Error(kLimitExceeded)};
  }
  const bool failed = killed || forced || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  if (failed) {
    if (json::Valid(err.buffer.str())) return RunResult{err.buffer.str(), base::Error(kCommandFailed)};
    return Failed();
  }
  return RunResult{out.buffer.str(), std::nullopt};
}

}  // namespace herdr
