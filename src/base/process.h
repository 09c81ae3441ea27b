// Starting child processes with an explicit argument list, never through a
// shell. A child gets on each of its standard streams ours, the null device,
// or the other end of a pipe or socket of ours, and no other descriptor of
// ours, whoever opened it and however. Every child is found and started by
// a launcher thread that lives as long as the process, and the kernel kills
// the child (SIGKILL) when that thread ends: no child outlives this process
// however it ends, and any thread may start a child, hand it on and end. A
// start may stall (a program on a network mount that does not answer): the
// caller may give up waiting for it, and a stalled start holds back no other,
// since launcher threads are added, up to a few, while all are busy. A child
// whose start was given up is killed and reaped by its launcher once the
// start is over. A child is signalled and waited for through its pidfd only,
// never by its pid, which may name another process once someone else has
// reaped ours.
//
// The bounded runner that every outside program goes through is runner.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

// Looks `name` up as the shell would: a name with a slash is taken as it is;
// otherwise each directory of PATH is tried (an empty entry means the current
// directory). Returns the path of the first regular file with an execute bit
// that we may execute, or nothing.
std::optional<std::string> LookPath(const std::string& name);

// The absolute path of the program `name` as PATH finds it, or nothing. A
// path found only through a relative entry of PATH counts as nothing: it
// would let the working directory choose the program.
std::optional<std::string> FindProgram(const std::string& name);

// Recognised by identity: a start (or a lookup) that the caller stopped
// waiting for, at its give-up time or on its stop.
extern const ErrorIdentity kGaveUpIdentity;
// Recognised by identity: Spawn with `find` set found no program.
extern const ErrorIdentity kNoProgramIdentity;

// FindProgram run by a launcher thread, waited for until `give_up_at` or a
// requested `stop`; an error of kGaveUpIdentity then. The lookup may go on
// after that, and its answer is dropped.
Result<std::optional<std::string>> FindProgramWithin(const std::string& name, SteadyTime give_up_at,
                                                     std::stop_token stop = {});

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
  // The path is a name that FindProgram looks up on the launcher thread,
  // within the same wait as the start; "exec: NAME: executable file not
  // found in $PATH" (kNoProgramIdentity) when there is none.
  bool find = false;
  // The caller stops waiting for the start at this moment, or once `stop` is
  // requested: Spawn then fails with kGaveUpIdentity.
  SteadyTime give_up_at = SteadyTime::max();
  std::stop_token stop{};
  // Called once, on the calling thread, if the start is still not over at
  // `notice_at` (someone may be asked to act).
  SteadyTime notice_at = SteadyTime::max();
  std::function<void()> notice{};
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
// the program cannot be started, or when the caller gave up waiting (see
// SpawnOptions); nothing is left running or open by the call then.
Result<Child> Spawn(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options);

// The text Go gives an exited process's error: "exit status N" or
// "signal: killed" (and so on), or empty for a clean exit with status 0;
// "waitid: no child processes" for kUnknownStatus.
std::string ExitText(int wait_status);

}  // namespace base
