// Starting child processes with an explicit argument list, never through a
// shell. Pipes are close-on-exec on our side, so children started at the
// same time by other threads never inherit them. Every child is tied to the
// thread that started it: it is killed (SIGKILL) when that thread ends, so
// no child outlives this process however the process ends. A thread that
// starts a child must therefore live until it has reaped it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// Looks `name` up as the shell would: a name with a slash is taken as it is;
// otherwise each directory of PATH is tried (an empty entry means the current
// directory). Returns the path of the first regular file with an execute bit
// that we may execute, or nothing.
std::optional<std::string> LookPath(const std::string& name);

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // The child's environment as "NAME=value" entries; ours when null.
  const std::vector<std::string>* environment = nullptr;
  // Starts the child in a process group of its own, so that the signals a
  // terminal sends to its foreground group (Ctrl-C) reach only us.
  bool own_process_group = false;
};

// A started child process and our ends of its pipes, owned together. A
// Child that is dropped closes the pipe ends it still holds and, unless the
// process was reaped already, kills (SIGKILL) and reaps it: no path out of
// the owner's scope leaves the program running or a zombie behind. Move-only;
// not for use from two threads at once.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of its standard streams: the write end of its input, the read
  // ends of its output and error; -1 when not a pipe, closed or released.
  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }

  // Hands our end of a pipe to the caller, who closes it from then on.
  int ReleaseIn() { return std::exchange(in_, -1); }
  int ReleaseOut() { return std::exchange(out_, -1); }
  int ReleaseErr() { return std::exchange(err_, -1); }

  // Closes the pipe ends still held (the child sees the end of its input).
  void ClosePipes();

  // Sends SIGKILL unless the process was reaped (errors ignored): a reaped
  // pid may already name another process.
  void Kill();

  // Reaps the process if it has ended, without waiting: its wait status
  // then, and on every later call; nothing while it runs.
  std::optional<int> TryWait();

  // Waits for the process to end (retrying on EINTR) and returns its wait
  // status; once reaped, the same status again. -1 when waiting fails, and
  // from then on the process counts as reaped.
  int Wait();

 private:
  void Reset();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;  // set once reaped
};

// Starts `path` with `argv` (argv[0] included), the inherited working
// directory, the inherited environment unless `options` gives one, default
// handling of every signal and none blocked. Fails with the reason
// ("fork/exec PATH: no such file or directory") when the program cannot be
// started; nothing is left running or open then.
Result<Child> Spawn(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options);

// The text Go gives an exited process's error: "exit status N" or
// "signal: killed" (and so on), or empty for a clean exit with status 0.
std::string ExitText(int wait_status);

}  // namespace base
