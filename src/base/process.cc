#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace base {
namespace {

bool Executable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return access(path.c_str(), X_OK) == 0;
}

std::string ErrnoText(int err) {
  // Go's syscall error texts are strerror in lower case.
  std::string text = strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::optional<std::string> LookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (Executable(name)) return name;
    return std::nullopt;
  }
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (true) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (Executable(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

Result<Child> Spawn(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options) {
  Child child;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if ((options.in == Stdio::Pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.out == Stdio::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.err == Stdio::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    int err = errno;
    cleanup();
    return Fail("fork/exec " + path + ": " + ErrnoText(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stdio how, int target, int pipe_end, int null_flags) {
    if (how == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
    } else if (how == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
    }
  };
  wire(options.in, STDIN_FILENO, in_pipe[0], O_RDONLY);
  wire(options.out, STDOUT_FILENO, out_pipe[1], O_WRONLY);
  wire(options.err, STDERR_FILENO, err_pipe[1], O_WRONLY);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask, whatever
  // the parent ignores or blocks (the server ignores SIGPIPE).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> env;
  if (options.environment != nullptr) {
    env.reserve(options.environment->size() + 1);
    for (const std::string& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }

  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(),
                       options.environment != nullptr ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return Fail("fork/exec " + path + ": " + ErrnoText(rc));
  }
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  child.pid = pid;
  child.in = in_pipe[1];
  child.out = out_pipe[0];
  child.err = err_pipe[0];
  return child;
}

void ClosePipes(Child& child) {
  CloseFd(child.in);
  CloseFd(child.out);
  CloseFd(child.err);
}

void Kill(pid_t pid) {
  if (pid > 0) kill(pid, SIGKILL);
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return "";
    return "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string desc = strsignal(WTERMSIG(status));
    if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z') desc[0] = static_cast<char>(desc[0] + 32);
    return "signal: " + desc;
  }
  return "exit status " + std::to_string(status);
}

}  // namespace base
