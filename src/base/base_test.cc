#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace base {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"Docs.LocalHost.", R"("Docs.LocalHost.")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(UTF8, TrimsFoldsAndLowers) {
  EXPECT_EQ(TrimSpace("\xc2\xa0 api\t\xe3\x80\x80"), "api");
  EXPECT_EQ(TrimSpace(" x\xe3\x80\x80\x80 "), "x\xe3\x80\x80\x80");
  EXPECT_EQ(TrimSpace("\xff \xc2\xa0"), "\xff");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimASCIISpace(" \xc2\xa0x \n"), "\xc2\xa0x");
  EXPECT_TRUE(EqualFold("Straße", "STRAßE"));
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));  // Kelvin sign
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_EQ(ToLower("ÄBC\xff"), "äbc\xef\xbf\xbd");
  EXPECT_TRUE(IsFormat(0x200B));
  EXPECT_TRUE(IsFormat(0xFEFF));
  EXPECT_FALSE(IsFormat('a'));
  EXPECT_TRUE(IsControl(0x85));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  EXPECT_TRUE(ValidUTF8("\xef\xbf\xbd"));
}

TEST(Process, SpawnsWithPipesAndReportsExit) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  auto child = Spawn(*sh, {"sh", "-c", "echo out; echo err >&2; exit 3"}, SpawnOptions{});
  ASSERT_TRUE(child.has_value());
  std::string out(64, '\0');
  ssize_t n = read(child->out(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(ExitText(child->Wait()), "exit status 3");
  child->ClosePipes();
  EXPECT_EQ(child->out(), -1);

  auto killed = Spawn(*sh, {"sh", "-c", "sleep 10"}, SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->in(), -1);
  EXPECT_FALSE(killed->TryWait());
  killed->Kill();
  EXPECT_EQ(ExitText(killed->Wait()), "signal: killed");
  // Once reaped, the status stays and the pid is no longer signalled.
  killed->Kill();
  EXPECT_EQ(killed->TryWait(), killed->Wait());

  auto missing = Spawn("/nonexistent/prog", {"prog"}, SpawnOptions{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_FALSE(LookPath("surely-not-a-program-here").has_value());
}

// The descriptors open in this process.
std::set<int> OpenFds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
  }
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

// A start that cannot get its pipes (EMFILE) or its program (ENOENT) fails
// with the reason and leaves no descriptor behind.
TEST(Process, FailedStartsLeakNothing) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int free_slots = 0; free_slots < 6; ++free_slots) {  // three pipes need six
    SCOPED_TRACE(free_slots);
    std::set<int> before = OpenFds();
    int limit = 0;
    for (int seen = 0;; ++limit) {
      if (before.count(limit)) continue;
      if (seen++ == free_slots) break;
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto child = Spawn(*sh, {"sh", "-c", "exit 0"}, SpawnOptions{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), "fork/exec " + *sh + ": too many open files");
    EXPECT_EQ(OpenFds(), before);
  }

  std::set<int> before = OpenFds();
  auto missing = Spawn("/nonexistent/prog", {"prog"}, SpawnOptions{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_EQ(OpenFds(), before);
}

// Any thread may start a child and end: the child runs on until its owner
// kills it. (Children are started by a thread that lives with the process;
// the kernel kills them when that thread ends, see e2e orphans_test.)
TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  auto sleep = LookPath("sleep");
  ASSERT_TRUE(sleep.has_value());
  Result<Child> child = Fail("not started");
  std::thread([&] {
    child = Spawn(*sleep, {"sleep", "30"}, SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Null});
  }).join();
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(child->TryWait());
  child->Kill();
  EXPECT_EQ(ExitText(child->Wait()), "signal: killed");
}

// A child gets descriptors 0 to 2 and no other of ours, however they were
// opened (these two without close-on-exec).
TEST(Process, ChildGetsOnlyTheStandardDescriptors) {
  UniqueFd file(open("/dev/null", O_RDONLY));
  UniqueFd sock(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file.valid() && sock.valid());
  // Once the shell runs (the exec has closed what it closes) it waits for its
  // input to end; we look at its descriptors meanwhile.
  auto child = Spawn("/bin/sh", {"sh", "-c", "echo up; read x"},
                     SpawnOptions{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  char up[3];
  ASSERT_EQ(read(child->out(), up, sizeof up), 3);
  std::set<std::string> listed;
  DIR* dir = opendir(("/proc/" + std::to_string(child->pid()) + "/fd").c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') listed.insert(e->d_name);
  }
  closedir(dir);
  child->ClosePipes();
  child->Wait();
  EXPECT_EQ(listed, (std::set<std::string>{"0", "1", "2"}));
}

// Starts a process that waits for a signal, with exactly the pid `pid`
// (clone3's set_tid, which needs CAP_SYS_ADMIN); -1 with errno when the
// kernel refuses.
pid_t StartWithPid(pid_t pid) {
  struct {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size, cgroup;
  } args = {};
  pid_t want = pid;
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(&want);
  args.set_tid_size = 1;
  long got = syscall(SYS_clone3, &args, sizeof args);
  if (got == 0) {
    // A copy of this process: only raw system calls until it is killed.
    for (;;) syscall(SYS_pause);
  }
  return static_cast<pid_t>(got);
}

// A Child whose process someone else reaped never signals its pid, which by
// then may name another process: here a stranger that was given that pid.
TEST(Process, ChildNeverSignalsByPid) {
  auto child = Spawn("/bin/sleep", {"sleep", "30"}, SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const pid_t pid = child->pid();
  // Ended and reaped behind the Child's back.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  const pid_t stranger = StartWithPid(pid);
  if (stranger < 0) GTEST_SKIP() << "cannot start a process with a chosen pid here: " << ErrnoText(errno);
  ASSERT_EQ(stranger, pid);
  child->Kill();
  EXPECT_EQ(ExitText(child->Wait()), "waitid: no child processes");
  child = Fail("dropped");  // dropping it signals nothing either
  int status = 0;
  EXPECT_EQ(waitpid(stranger, &status, WNOHANG), 0) << "the stranger was signalled: " << ExitText(status);
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

// Dropping a Child, or moving another over it, kills and reaps the process
// and closes our pipe ends, whichever way the owner's scope is left.
TEST(Process, DroppedChildIsKilledAndReaped) {
  auto sleep = LookPath("sleep");
  ASSERT_TRUE(sleep.has_value());
  std::set<int> before = OpenFds();
  pid_t dropped = -1;
  {
    auto child = Spawn(*sleep, {"sleep", "30"}, SpawnOptions{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    dropped = child->pid();
    Child moved = std::move(*child);
    EXPECT_EQ(child->pid(), -1);
    EXPECT_EQ(moved.pid(), dropped);
  }
  // Reaped: no zombie is left for us to wait for.
  EXPECT_EQ(waitpid(dropped, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(OpenFds(), before);

  auto first = Spawn(*sleep, {"sleep", "30"}, SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Null});
  auto second = Spawn(*sleep, {"sleep", "30"}, SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(first.has_value() && second.has_value());
  const pid_t replaced = first->pid();
  *first = std::move(*second);
  EXPECT_EQ(waitpid(replaced, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The child starts with default handling of every signal and none blocked,
// whatever the starting thread catches, ignores or blocks.
TEST(Process, ChildMayLeadAProcessGroupOfItsOwn) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own group" : "our group");
    SpawnOptions options;
    options.own_process_group = own;
    auto child = Spawn("/bin/sleep", {"sleep", "30"}, options);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    const pid_t group = getpgid(child->pid());
    if (own) {
      EXPECT_EQ(group, child->pid());
    } else {
      EXPECT_EQ(group, getpgrp());
    }
  }
}

TEST(Process, ChildStartsWithDefaultSignals) {
  struct sigaction ignore = {}, caught = {}, saved_term, saved_usr2;
  ignore.sa_handler = SIG_IGN;
  caught.sa_handler = [](int) {};
  sigaction(SIGTERM, &ignore, &saved_term);
  sigaction(SIGUSR2, &caught, &saved_usr2);
  sigset_t block, saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &saved_mask);
  auto child = Spawn("/bin/cat", {"cat", "/proc/self/status"}, SpawnOptions{});
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
  sigaction(SIGUSR2, &saved_usr2, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string status;
  char buf[4096];
  for (ssize_t n; (n = read(child->out(), buf, sizeof buf)) > 0;) status.append(buf, static_cast<size_t>(n));
  child->ClosePipes();
  EXPECT_EQ(ExitText(child->Wait()), "");
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nSigCgt:\t0000000000000000\n"), std::string::npos) << status;
}

TEST(Error, ErrnoTextIsTheSystemsTextInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(EMFILE), "too many open files");
  EXPECT_EQ(ErrnoText(99999), "unknown error 99999");
}

TEST(Strings, ClassesLookAtASCIIOnly) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(IsAsciiDigit(c), b >= '0' && b <= '9');
    EXPECT_EQ(IsAsciiAlnum(c), (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'));
    EXPECT_EQ(IsHexDigit(c), std::string_view("0123456789abcdefABCDEF").find(c) != std::string_view::npos);
  }
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('b'), 11);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "c"}, ", "), "a, , c");
}

TEST(Error, IdentitySurvivesWrapping) {
  static const ErrorIdentity kId;
  Error inner("secret not found", &kId);
  Error outer = Error::Wrap("lookup: secret not found", inner);
  EXPECT_TRUE(outer.Is(&kId));
  EXPECT_FALSE(Error("secret not found").Is(&kId));
}

}  // namespace
}  // namespace base
