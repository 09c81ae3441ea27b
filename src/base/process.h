// Starting child processes with an explicit argument list, never through a
// shell. A child gets on each of its standard streams ours, the null device,
// or the other end of a pipe or socket of ours, and no other descriptor of
// ours, whoever opened it and however. Every child is started by one thread
// that lives as long as the process, and the kernel kills the child
// (SIGKILL) when that thread ends: no child outlives this process however
// it ends, and any thread may start a child, hand it on and end. A child is
// signalled and waited for through its pidfd only, never by its pid, which
// may name another process once someone else has reaped ours.
//
// The bounded runner that every outside program goes through is runner.h.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace base {

// Looks `name` up as the shell would: a name with a slash is taken as it is;
// otherwise each directory of PATH is tried (an empty entry means the current
// directory). Returns the path of the first regular file with an execute bit
// that we may execute, or nothing.
std::optional<std::string> LookPath(const std::string& name);

// Where a standard stream of the child goes. A socket (a connected Unix
// stream socket) reads and writes like a pipe, but a write to our end can be
// told not to raise SIGPIPE, so a child that stops reading its input cannot
// end us, whatever the process does with that signal.
enum class Stdio { Inherit, Null, Pipe, Socket };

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

// The wait status of a child that was reaped by someone else (the kernel
// does so itself while SIGCHLD is ignored): how it ended is not known.
inline constexpr int kUnknownStatus = -1;

// A started child process, its pidfd and our ends of its pipes, owned
// together. A Child that is dropped closes the ends it still holds and,
// unless the process was reaped already, kills (SIGKILL) and reaps it: no
// path out of the owner's scope leaves the program running or a zombie
// behind. Move-only; not for use from two threads at once.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable (poll) once the process has ended.
  int pidfd() const { return pidfd_.get(); }
  // Our ends of its standard streams: the write end of its input, the read
  // ends of its output and error; -1 when not ours, closed or released.
  int in() const { return in_.get(); }
  int out() const { return out_.get(); }
  int err() const { return err_.get(); }

  // Hands our end of a stream to the caller, who closes it from then on.
  int ReleaseIn() { return in_.Release(); }
  int ReleaseOut() { return out_.Release(); }
  int ReleaseErr() { return err_.Release(); }

  // Closes the ends still held (the child sees the end of its input).
  void CloseIn() { in_.Reset(); }
  void ClosePipes();

  // Sends SIGKILL through the pidfd unless the process was reaped (errors
  // ignored). Never signals a pid.
  void Kill();

  // Reaps the process if it has ended, without waiting: its wait status
  // then, and on every later call; nothing while it runs.
  std::optional<int> TryWait();

  // Waits for the process to end (retrying on EINTR) and returns its wait
  // status; once reaped, the same status again. kUnknownStatus when someone
  // else reaped it (ECHILD): it counts as reaped from then on.
  int Wait();

 private:
  friend Result<Child> Spawn(const std::string&, const std::vector<std::string>&,
                             const SpawnOptions&);
  void Reset();
  std::optional<int> Reap(bool block);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  std::optional<int> status_;  // set once reaped
};

// Starts `path` with `argv` (argv[0] included), the inherited working
// directory, the inherited environment unless `options` gives one, default
// handling of every signal and none blocked, and descriptors 0 to 2 only.
// Fails with the reason ("fork/exec PATH: no such file or directory") when
// the program cannot be started; nothing is left running or open then.
Result<Child> Spawn(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options);

// The text Go gives an exited process's error: "exit status N" or
// "signal: killed" (and so on), or empty for a clean exit with status 0;
// "waitid: no child processes" for kUnknownStatus.
std::string ExitText(int wait_status);

}  // namespace base
