#include "base/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace base {
namespace {

bool Executable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return access(path.c_str(), X_OK) == 0;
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

// Everything the child needs, made ready before it is started: until its
// exec the child shares our memory and may only make system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int source[3];  // per standard stream: the child's end, kNull or kInherit
  pid_t parent;
  bool own_group;
  int* error;  // where the child leaves the errno of a step that failed
};
constexpr int kNull = -1;
constexpr int kInherit = -2;

// The child's side, from the clone to the exec. Only raw system calls: the
// libc wrappers of some of these are intercepted by the sanitizers, whose
// bookkeeping must not run in a child that shares the parent's memory. For
// the same reason the function is left uninstrumented and calls no function
// of ours. A failure leaves its errno in the plan and ends the child.
[[noreturn]] __attribute__((noinline, no_sanitize("address", "thread"))) void RunChild(
    const ChildPlan& plan) {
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
  // parent catches, ignores or blocks (the server catches SIGPIPE, the
  // launcher blocks everything) is not the program's business. Handlers go
  // first, so none of ours can run here.
  for (int sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8) != 0) goto failed;

  // Killed when the launcher thread ends, which it does only with the
  // process. A parent that ended before this line would go unnoticed: the
  // check after it closes that gap.
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) goto failed;
  if (syscall(SYS_getppid) != plan.parent) syscall(SYS_exit_group, 127);
  if (plan.own_group && syscall(SYS_setpgid, 0, 0) != 0) goto failed;

  // Ends that sit on 0..2 (when we were started without them) move up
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
  // Whatever else is open in this process, by us or a library, and however
  // it was opened, stays behind at the exec.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) goto failed;

  syscall(SYS_execve, plan.path, plan.argv, plan.envp);
failed:
  *plan.error = errno;
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

__attribute__((noinline, no_sanitize("address", "thread"))) int ChildMain(void* plan) {
  RunChild(*static_cast<const ChildPlan*>(plan));
}

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. ThreadSanitizer's clone treats the child as a
// forked copy and rewrites its own state in it, which the child shares with
// us here; the child runs nothing instrumented, so the C library's serves,
// as it does inside posix_spawn.
CloneFn LibcClone() {
#if defined(__SANITIZE_THREAD__)
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  CloneFn real = libc ? reinterpret_cast<CloneFn>(dlsym(libc, "clone")) : nullptr;
  if (real != nullptr) return real;
#endif
  return &clone;
}

struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;  // errno of a failed clone
};

// The one thread that starts children (see the header): it lives with the
// process, blocks every signal, and runs one start at a time for whoever
// asks. A start costs it the clone and the child's exec (the parent waits
// for the exec, as vfork does), well under a millisecond.
class Launcher {
 public:
  static Launcher& Get() {
    // Never destroyed: children started earlier must not lose their thread.
    static Launcher* const launcher = new Launcher;
    return *launcher;
  }

  Started Start(const ChildPlan& plan) {
    Job job{&plan, Started{}, false};
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return job.started;
  }

 private:
  struct Job {
    const ChildPlan* plan;
    Started started;
    bool done = false;
  };
  static constexpr size_t kStackBytes = 64 * 1024;

  Launcher() : stack_(new char[kStackBytes]) {
    // Started with every signal blocked, so that no handler of ours ever
    // runs on it, nor in a child before it has reset them.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    std::thread([this] { Loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }

  void Loop() {
    static const CloneFn clone_fn = LibcClone();
    // The child runs on this stack until its exec; the clone returns only
    // then, so one stack serves every start.
    const uintptr_t top = reinterpret_cast<uintptr_t>(stack_.get() + kStackBytes) & ~uintptr_t{15};
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Started started;
      int pidfd = -1;
      started.pid = clone_fn(&ChildMain, reinterpret_cast<void*>(top),
                             CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                             const_cast<ChildPlan*>(job->plan), &pidfd);
      if (started.pid < 0) {
        started.error = errno;
      } else {
        started.pidfd = pidfd;
      }
      lock.lock();
      job->started = started;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  std::unique_ptr<char[]> stack_;
};

// The status waitpid would have given for what waitid reports.
int WaitStatusOf(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
  }
  return kUnknownStatus;
}

}  // namespace

Result<Child> Spawn(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options) {
  auto failed = [&](int err) { return Fail("fork/exec " + path + ": " + ErrnoText(err)); };
  // Per stream: our end and the child's, both close-on-exec here (the
  // child's end is put in place on 0..2 in the child).
  UniqueFd ours[3], theirs[3];
  const Stdio how[3] = {options.in, options.out, options.err};
  int source[3];
  for (int i = 0; i < 3; ++i) {
    source[i] = how[i] == Stdio::Null ? kNull : kInherit;
    if (how[i] != Stdio::Pipe && how[i] != Stdio::Socket) continue;
    int ends[2];
    if (how[i] == Stdio::Pipe) {
      if (pipe2(ends, O_CLOEXEC) != 0) return failed(errno);
      // The child reads its input from the read end and writes the others.
      ours[i] = UniqueFd(i == 0 ? ends[1] : ends[0]);
      theirs[i] = UniqueFd(i == 0 ? ends[0] : ends[1]);
    } else {
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return failed(errno);
      ours[i] = UniqueFd(ends[0]);
      theirs[i] = UniqueFd(ends[1]);
    }
    source[i] = theirs[i].get();
  }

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
  int child_error = 0;
  const ChildPlan plan = {path.c_str(),
                          args.data(),
                          options.environment != nullptr ? env.data() : environ,
                          {source[0], source[1], source[2]},
                          getpid(),
                          options.own_process_group,
                          &child_error};

  const Started started = Launcher::Get().Start(plan);
  if (started.pid < 0) return failed(started.error);
  Child child;
  child.pid_ = started.pid;
  child.pidfd_ = UniqueFd(started.pidfd);
  // By now the child has either exec'd or ended after writing its errno.
  if (child_error != 0) {
    child.Wait();
    return failed(child_error);
  }
  child.in_ = std::move(ours[0]);
  child.out_ = std::move(ours[1]);
  child.err_ = std::move(ours[2]);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { Reset(); }

void Child::Reset() {
  ClosePipes();
  if (pidfd_.valid() && !status_) {
    Kill();
    Wait();
  }
  pidfd_.Reset();
  pid_ = -1;
  status_.reset();
}

void Child::ClosePipes() {
  in_.Reset();
  out_.Reset();
  err_.Reset();
}

void Child::Kill() {
  if (pidfd_.valid() && !status_) syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

std::optional<int> Child::Reap(bool block) {
  if (!pidfd_.valid() || status_) return status_;
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int r;
  do {
    r = waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Not ours to wait for any more (reaped elsewhere): how it ended is
    // lost, but it has ended, and the pidfd would not reach another process.
    status_ = kUnknownStatus;
  } else if (info.si_pid != 0) {
    status_ = WaitStatusOf(info);
  }
  return status_;
}

std::optional<int> Child::TryWait() { return Reap(false); }

int Child::Wait() {
  if (!pidfd_.valid() && !status_) return kUnknownStatus;
  return Reap(true).value_or(kUnknownStatus);
}

std::string ExitText(int status) {
  if (status == kUnknownStatus) return "waitid: " + ErrnoText(ECHILD);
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
