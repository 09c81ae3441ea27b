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
};

// A started child. The fds are our ends of its pipes (-1 when not a pipe);
// the owner closes them, kills the child if need be and reaps it.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input
  int out = -1;  // read end of its standard output
  int err = -1;  // read end of its standard error
};

// Starts `path` with `argv` (argv[0] included), the inherited working
// directory, the inherited environment unless `options` gives one, default
// handling of every signal and none blocked. Fails with the reason
// ("fork/exec PATH: no such file or directory") when the program cannot be
// started; nothing is left running or open then.
Result<Child> Spawn(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options);

// Closes any of the child's pipe fds that are still open and sets them to -1.
void ClosePipes(Child& child);

// Sends SIGKILL (errors ignored).
void Kill(pid_t pid);

// Waits for the child to end and returns its wait status; retries on EINTR.
int Wait(pid_t pid);

// The text Go gives an exited process's error: "exit status N" or
// "signal: killed" (and so on), or empty for a clean exit with status 0.
std::string ExitText(int wait_status);

}  // namespace base
