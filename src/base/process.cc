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

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/quote.h"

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

const ErrorIdentity kGaveUpIdentity{};
const ErrorIdentity kNoProgramIdentity{};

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

std::optional<std::string> FindProgram(const std::string& name) {
  std::optional<std::string> path = LookPath(name);
  if (!path || !path->starts_with('/')) return std::nullopt;
  return path;
}

namespace {

Error GaveUp(const std::string& program) {
  return Error("gave up waiting for " + program + " to start", &kGaveUpIdentity);
}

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
  // it was opened, stays behind: closed in the child's copy of the table
  // before the exec, so that an exec that stalls holds none of it (the pipes
  // of children started meanwhile among them).
  if (syscall(SYS_close_range, 3U, ~0U, 0) != 0) goto failed;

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

// One find-and-start, or a lookup only, for one caller: shared by the caller
// and the launcher thread that runs it, since either may be done with it
// first. It owns everything the child reads until its exec.
struct Job {
  std::string path;  // or the name to look up when `find`
  bool find = false;
  bool start = true;  // false: the lookup only
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> environment;  // ours when not given
  bool own_group = false;
  int source[3] = {kNull, kNull, kNull};
  UniqueFd theirs[3];  // the child's ends, closed once it has started
  pid_t parent = -1;

  std::optional<std::string> found;  // the lookup's answer
  pid_t pid = -1;
  int pidfd = -1;
  int clone_error = 0;  // errno of a failed clone
  int child_error = 0;  // where the child leaves the errno of a failed step

  // Under the launchers' mutex.
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting for it
  std::condition_variable cv;
};

// Kills and reaps a child that nobody waits for, and closes its pidfd.
void Discard(pid_t pid, int pidfd) {
  if (pid < 0) return;
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  siginfo_t info;
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
  }
  close(pidfd);
}

// The threads that find and start children (see the header). Each lives
// with the process, blocks every signal, and runs one job at a time from a
// shared queue. The starts of one program (one path, or one name to look up)
// run one at a time, so a program that stalls (in the lookup or in the exec:
// it sits on a mount that does not answer) takes one thread however often it
// is asked for, and its later starts wait behind the stalled one, within
// their callers' deadlines. A thread is added, up to kMaxThreads, whenever
// more programs wait than threads are free, so a stalled start holds back
// no other program's. A start costs its thread the clone and the child's
// exec (the thread waits for the exec, as vfork does), normally well under a
// millisecond.
class Launchers {
 public:
  static Launchers& Get() {
    // Never destroyed: children started earlier must not lose their thread.
    static Launchers* const launchers = new Launchers;
    return *launchers;
  }

  // Queues `job`; false, and nothing queued, when there is no thread to run
  // it and none could be started.
  bool Submit(std::shared_ptr<Job> job) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    if (Runnable() > spare_ && threads_ < kMaxThreads && !AddThread() && threads_ == 0) {
      queue_.pop_back();
      return false;
    }
    work_.notify_all();
    return true;
  }

  // Waits for `job` to be over (true) or gives up on it at `give_up_at` or
  // on `stop` (false): it is then dropped from the queue, or, if it runs
  // already, its launcher discards the child it starts. `notice` is called
  // once at `notice_at` if the job is not over by then.
  bool Await(const std::shared_ptr<Job>& job, SteadyTime give_up_at, const std::stop_token& stop,
             SteadyTime notice_at, const std::function<void()>& notice) {
    std::stop_callback wake(stop, [&] {
      std::lock_guard<std::mutex> lock(mu_);
      job->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    bool noticed = !notice;
    for (;;) {
      if (job->done) return true;
      const SteadyTime now = std::chrono::steady_clock::now();
      if (stop.stop_requested() || now >= give_up_at) {
        job->abandoned = true;
        auto queued = std::find(queue_.begin(), queue_.end(), job);
        if (queued != queue_.end()) queue_.erase(queued);
        return false;
      }
      if (!noticed && now >= notice_at) {
        noticed = true;
        lock.unlock();
        notice();
        lock.lock();
        continue;
      }
      const SteadyTime until = noticed ? give_up_at : std::min(give_up_at, notice_at);
      if (until == SteadyTime::max()) {
        job->cv.wait(lock);
      } else {
        job->cv.wait_until(lock, until);
      }
    }
  }

 private:
  static constexpr size_t kMaxThreads = 8;
  static constexpr size_t kStackBytes = 64 * 1024;

  Launchers() = default;

  // Under mu_: the programs of the queue that no thread is starting now.
  size_t Runnable() const {
    std::set<std::string_view> programs;
    for (const std::shared_ptr<Job>& job : queue_) {
      if (!busy_.contains(job->path)) programs.insert(job->path);
    }
    return programs.size();
  }

  // Under mu_; false when the system would not start another thread.
  bool AddThread() {
    // Started with every signal blocked, so that no handler of ours ever
    // runs on it, nor in a child before it has reset them.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    // The child runs on this stack until its exec; the clone returns only
    // then, so one stack serves every start of the thread.
    char* stack = stacks_.emplace_back(new char[kStackBytes]).get();
    bool started = true;
    try {
      std::thread([this, stack] { Loop(stack); }).detach();
    } catch (const std::system_error&) {
      started = false;
      stacks_.pop_back();
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (started) {
      ++threads_;
      ++spare_;
    }
    return started;
  }

  void Loop(char* stack) {
    const uintptr_t top = reinterpret_cast<uintptr_t>(stack + kStackBytes) & ~uintptr_t{15};
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      auto next = queue_.end();
      work_.wait(lock, [&] {
        next = std::find_if(queue_.begin(), queue_.end(),
                            [&](const std::shared_ptr<Job>& job) { return !busy_.contains(job->path); });
        return next != queue_.end();
      });
      std::shared_ptr<Job> job = std::move(*next);
      queue_.erase(next);
      busy_.insert(job->path);
      --spare_;
      lock.unlock();
      Run(*job, top);
      lock.lock();
      ++spare_;
      busy_.erase(job->path);
      job->done = true;
      const bool abandoned = job->abandoned;
      job->cv.notify_all();
      // The next start of the same program may go now.
      work_.notify_all();
      if (abandoned) {
        lock.unlock();
        Discard(job->pid, job->pidfd);
        lock.lock();
      }
    }
  }

  static void Run(Job& job, uintptr_t stack_top) {
    static const CloneFn clone_fn = LibcClone();
    if (job.find) {
      job.found = FindProgram(job.path);
      if (!job.found) return;
    }
    if (!job.start) return;
    std::vector<char*> args;
    args.reserve(job.argv.size() + 1);
    for (std::string& a : job.argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    if (job.environment) {
      env.reserve(job.environment->size() + 1);
      for (std::string& e : *job.environment) env.push_back(e.data());
      env.push_back(nullptr);
    }
    const ChildPlan plan = {job.find ? job.found->c_str() : job.path.c_str(),
                            args.data(),
                            job.environment ? env.data() : environ,
                            {job.source[0], job.source[1], job.source[2]},
                            job.parent,
                            job.own_group,
                            &job.child_error};
    int pidfd = -1;
    job.pid = clone_fn(&ChildMain, reinterpret_cast<void*>(stack_top),
                       CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, const_cast<ChildPlan*>(&plan),
                       &pidfd);
    if (job.pid < 0) {
      job.clone_error = errno;
    } else {
      job.pidfd = pidfd;
    }
    for (UniqueFd& fd : job.theirs) fd.Reset();
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::set<std::string> busy_;  // the programs being started now
  std::vector<std::unique_ptr<char[]>> stacks_;  // the children's, one a thread
  size_t threads_ = 0;
  size_t spare_ = 0;  // threads not running a job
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

Result<std::optional<std::string>> FindProgramWithin(const std::string& name, SteadyTime give_up_at,
                                                     std::stop_token stop) {
  auto job = std::make_shared<Job>();
  job->path = name;
  job->find = true;
  job->start = false;
  Launchers& launchers = Launchers::Get();
  if (!launchers.Submit(job)) return Fail("exec: " + Quote(name) + ": " + ErrnoText(EAGAIN));
  if (!launchers.Await(job, give_up_at, stop, SteadyTime::max(), nullptr)) return Fail(GaveUp(name));
  return job->found;
}

Result<Child> Spawn(const std::string& path, const std::vector<std::string>& argv,
                    const SpawnOptions& options) {
  auto failed = [](const std::string& program, int err) {
    return Fail("fork/exec " + program + ": " + ErrnoText(err));
  };
  auto job = std::make_shared<Job>();
  // Per stream: our end and the child's, both close-on-exec here (the
  // child's end is put in place on 0..2 in the child).
  UniqueFd ours[3];
  const Stdio how[3] = {options.in, options.out, options.err};
  for (int i = 0; i < 3; ++i) {
    job->source[i] = how[i] == Stdio::Null ? kNull : kInherit;
    if (how[i] != Stdio::Pipe && how[i] != Stdio::Socket) continue;
    int ends[2];
    if (how[i] == Stdio::Pipe) {
      if (pipe2(ends, O_CLOEXEC) != 0) return failed(path, errno);
      // The child reads its input from the read end and writes the others.
      ours[i] = UniqueFd(i == 0 ? ends[1] : ends[0]);
      job->theirs[i] = UniqueFd(i == 0 ? ends[0] : ends[1]);
    } else {
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return failed(path, errno);
      ours[i] = UniqueFd(ends[0]);
      job->theirs[i] = UniqueFd(ends[1]);
    }
    job->source[i] = job->theirs[i].get();
  }
  job->path = path;
  job->find = options.find;
  job->argv = argv;
  if (options.environment != nullptr) job->environment = *options.environment;
  job->own_group = options.own_process_group;
  job->parent = getpid();

  Launchers& launchers = Launchers::Get();
  if (!launchers.Submit(job)) return failed(path, EAGAIN);
  if (!launchers.Await(job, options.give_up_at, options.stop, options.notice_at, options.notice)) {
    return Fail(GaveUp(path));
  }
  if (options.find && !job->found) {
    return Fail(
        Error("exec: " + Quote(path) + ": executable file not found in $PATH", &kNoProgramIdentity));
  }
  const std::string& program = options.find ? *job->found : path;
  if (job->pid < 0) return failed(program, job->clone_error);
  Child child;
  child.pid_ = job->pid;
  child.pidfd_ = UniqueFd(job->pidfd);
  // By now the child has either exec'd or ended after writing its errno.
  if (job->child_error != 0) {
    child.Wait();
    return failed(program, job->child_error);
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
