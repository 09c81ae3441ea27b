#include "secretstore/secretstore.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/process.h"
#include "base/utf8.h"

namespace secretstore {

const base::ErrorIdentity kNotFoundIdentity{};
base::Error ErrNotFound() { return base::Error("secret not found", &kNotFoundIdentity); }

std::vector<std::string> XiaoZhiURLAttributes() {
  return {"service", "tovrik-mcp", "account", "xiaozhi-mcp-url"};
}

namespace {

constexpr const char* kTool = "secret-tool";

base::Error MissingTool() { return base::Error(kMissingToolText); }

// The tool's path. A relative PATH entry would let the working directory
// choose the program that receives the secret, so only an absolute result
// counts: anything else is as if there were no tool.
std::optional<std::string> FindTool() {
  std::optional<std::string> path = base::LookPath(kTool);
  if (!path || !path->starts_with('/')) return std::nullopt;
  return path;
}

std::vector<std::string> CommandLine(std::initializer_list<std::string> head,
                                     const std::vector<std::string>& attributes) {
  std::vector<std::string> argv(head);
  argv.insert(argv.end(), attributes.begin(), attributes.end());
  return argv;
}

// Writes all of `data` to the pipe `fd` and returns 0 or the errno of the
// failed write. SIGPIPE is blocked in this thread meanwhile and the one our
// write raised is taken off the pending set, so a child that stops reading
// shows up as EPIPE instead of ending the whole process.
int WriteAllNoSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  int err = 0;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }

  if (err == EPIPE && !was_pending) {
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return err;
}

}  // namespace

base::Result<std::string> Lookup(const std::vector<std::string>& attributes) {
  std::optional<std::string> path = FindTool();
  if (!path) return base::Fail(MissingTool());

  base::SpawnOptions options;
  options.in = base::Stdio::Null;
  options.out = base::Stdio::Pipe;
  options.err = base::Stdio::Null;  // its diagnostics are never shown
  base::Result<base::Child> started = base::Spawn(*path, CommandLine({kTool, "lookup"}, attributes), options);
  if (!started) return base::Fail(ErrNotFound());
  base::Child child = std::move(*started);

  std::string output;
  char buf[4096];
  bool read_failed = false;
  while (true) {
    ssize_t n = read(child.out(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_failed = true;
      break;
    }
  }
  child.ClosePipes();
  if (read_failed) child.Kill();
  int status = child.Wait();
  if (read_failed || !base::ExitText(status).empty()) return base::Fail(ErrNotFound());
  return std::string(base::TrimSpace(output));
}

base::Result<void> Store(const std::string& label, const std::string& secret,
                         const std::vector<std::string>& attributes) {
  std::optional<std::string> path = FindTool();
  if (!path) return base::Fail(MissingTool());

  base::SpawnOptions options;
  options.in = base::Stdio::Pipe;
  options.out = base::Stdio::Null;
  options.err = base::Stdio::Null;
  base::Result<base::Child> started =
      base::Spawn(*path, CommandLine({kTool, "store", "--label", label}, attributes), options);
  if (!started) return base::Fail(started.error());
  base::Child child = std::move(*started);

  const int write_err = WriteAllNoSigpipe(child.in(), secret);
  child.ClosePipes();  // end of input
  const std::string exit_text = base::ExitText(child.Wait());
  if (!exit_text.empty()) return base::Fail(exit_text);
  // A child that ended well without reading all of its input was content
  // with what it got, so a broken pipe is no failure.
  if (write_err != 0 && write_err != EPIPE) return base::Fail("write |1: " + base::ErrnoText(write_err));
  return {};
}

}  // namespace secretstore
