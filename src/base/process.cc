#include "base/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

namespace {

// Everything the child needs, made ready before the fork: between the fork
// and the exec the child shares our memory (vfork) and may only make system
// calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int source[3];  // per standard stream: a pipe end, kNull or kInherit
  pid_t parent;
  int report;  // write end of the close-on-exec pipe that carries an errno
  bool own_group;
};
constexpr int kNull = -1;
constexpr int kInherit = -2;

// The child's side, from the fork to the exec. Only raw system calls: the
// libc wrappers of some of these are intercepted by the sanitizers, whose
// bookkeeping must not run in a child that shares the parent's memory. For
// the same reason the function is left uninstrumented and calls no function
// of ours. Any failure goes back as its errno through the report pipe.
[[noreturn]] __attribute__((noinline, no_sanitize("address", "thread"))) void RunChild(
    const ChildPlan& plan) {
  int err = 0;
  int source[3] = {plan.source[0], plan.source[1], plan.source[2]};
  unsigned long none = 0;
  // The kernel's own sigaction record, set to default handling.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } dfl = {SIG_DFL, 0, nullptr, 0};

  // Default handling for every signal, then nothing blocked: whatever the
  // parent catches, ignores or blocks (the server catches SIGPIPE) is not the
  // program's business. Handlers go first, so none of ours can run here.
  for (int sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8) != 0) goto failed;

  // Killed when the thread that started it ends, with the process or not. A
  // parent that ended before this line would go unnoticed: the check after
  // it closes that gap.
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto failed;
  if (syscall(SYS_getppid) != plan.parent) syscall(SYS_exit_group, 127);
  if (plan.own_group && syscall(SYS_setpgid, 0, 0) != 0) goto failed;

  // Pipe ends that sit on 0..2 (when we were started without them) move up
  // first, so wiring one stream cannot close another's source.
  for (int i = 0; i < 3; ++i) {
    if (source[i] >= 0 && source[i] < 3) {
      source[i] = static_cast<int>(syscall(SYS_fcntl, source[i], F_DUPFD_CLOEXEC, 3));
      if (source[i] < 0) goto failed;
    }
  }
  for (int target = 0; target < 3; ++target) {
    int fd = source[target];
    if (fd == kInherit) continue;
    if (fd == kNull) {
      fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null",
                                    (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (fd < 0) goto failed;
    }
    if (fd == target) {
      // Already in place (dup3 refuses that): only close-on-exec goes.
      if (syscall(SYS_fcntl, fd, F_SETFD, 0) != 0) goto failed;
    } else {
      if (syscall(SYS_dup3, fd, target, 0) < 0) goto failed;
      if (source[target] == kNull) syscall(SYS_close, fd);
    }
  }

  syscall(SYS_execve, plan.path, plan.argv, plan.envp);
failed:
  err = errno;
  syscall(SYS_write, plan.report, &err, sizeof err);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// vfork in a frame of its own, so that nothing of Spawn's lives across the
// two returns; the child never returns from it.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's vfork is a fork, which copies its large memory map and so
// costs tens of milliseconds. The child runs nothing instrumented, so the C
// library's own vfork serves, as it does inside posix_spawn. It is called
// here, not from a helper: the child must not return from the frame that
// called it.
using VforkFn = pid_t (*)();
VforkFn LibcVfork() {
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  VforkFn real = libc ? reinterpret_cast<VforkFn>(dlsym(libc, "vfork")) : nullptr;
  return real ? real : &vfork;
}

__attribute__((noinline, no_sanitize("address", "thread"))) pid_t ForkChild(const ChildPlan& plan) {
  static const VforkFn libc_vfork = LibcVfork();
  pid_t pid = libc_vfork();
  if (pid == 0) RunChild(plan);
  return pid;
}
#else
__attribute__((noinline)) pid_t ForkChild(const ChildPlan& plan) {
  pid_t pid = vfork();
  if (pid == 0) RunChild(plan);
  return pid;
}
#endif

}  // namespace

Result<Child> Spawn(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, report}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  auto failed = [&](int err) {
    cleanup();
    return Fail("fork/exec " + path + ": " + ErrnoText(err));
  };
  if ((options.in == Stdio::Pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.out == Stdio::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.err == Stdio::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0) ||
      pipe2(report, O_CLOEXEC) != 0) {
    return failed(errno);
  }

  auto source = [](Stdio how, int pipe_end) {
    return how == Stdio::Pipe ? pipe_end : how == Stdio::Null ? kNull : kInherit;
  };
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
  const ChildPlan plan = {path.c_str(),
                          args.data(),
                          options.environment != nullptr ? env.data() : environ,
                          {source(options.in, in_pipe[0]), source(options.out, out_pipe[1]),
                           source(options.err, err_pipe[1])},
                          getpid(),
                          report[1],
                          options.own_process_group};

  // No handler of ours may run in the child while it shares our memory: all
  // signals stay blocked in this thread until the child has gone its way.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  const pid_t pid = ForkChild(plan);
  const int vfork_err = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return failed(vfork_err);

  // The report pipe closes at the exec; before that the child writes the
  // errno of the step that failed. (Should vfork be a plain fork, as under
  // some sanitizers, the pipe carries it still, where shared memory would
  // not.)
  CloseFd(report[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed(child_err);
  }
  CloseFd(report[0]);
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  return Child(pid, in_pipe[1], out_pipe[0], err_pipe[0]);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { Reset(); }

void Child::Reset() {
  ClosePipes();
  if (pid_ > 0 && !status_) {
    Kill();
    Wait();
  }
  pid_ = -1;
  status_.reset();
}

void Child::ClosePipes() {
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

void Child::Kill() {
  if (pid_ > 0 && !status_) kill(pid_, SIGKILL);
}

std::optional<int> Child::TryWait() {
  if (pid_ > 0 && !status_) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = status;
  }
  return status_;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  if (!status_) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        // Not ours to wait for (already reaped elsewhere): never signal the
        // pid again, for it may name another process by now.
        status = -1;
        break;
      }
    }
    status_ = status;
  }
  return *status_;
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
