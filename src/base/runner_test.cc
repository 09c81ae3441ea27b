#include "base/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/stalled_program.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using End = RunOutcome::End;

// A run of `script` under /bin/sh, within a minute unless changed.
RunRequest Sh(const std::string& script) {
  RunRequest r;
  r.path = "/bin/sh";
  r.argv = {"sh", "-c", script};
  r.deadline = Steady::now() + 60s;
  return r;
}

// A scratch directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/base_runner_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LimitedBufferTest, RefusesAWriteThatWouldPassTheLimitWhole) {
  constexpr size_t kLimit = 1 << 20;
  LimitedBuffer b(kLimit);
  ASSERT_TRUE(b.Write(std::string(kLimit - 1, 'a')));
  auto refused = b.Write("bc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "command output limit exceeded");
  EXPECT_TRUE(b.exceeded());
  EXPECT_EQ(b.str().size(), kLimit - 1);
  auto last = b.Write("z");  // brings it to exactly the limit
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 1u);
  EXPECT_EQ(b.str().size(), kLimit);
}

// How a run ended, as the outcome tells it, for each way a program can end.
TEST(RunTest, OutcomeOfEachEnd) {
  struct Case {
    const char* name;
    std::string script;
    End end;
    const char* exit_text;
    bool clean;
  } cases[] = {
      {"status 0", "exit 0", End::kExited, "", true},
      {"status 3", "exit 3", End::kExited, "exit status 3", false},
      {"killed by a signal", "kill -9 $$", End::kExited, "signal: killed", false},
      {"past the deadline", "exec sleep 30", End::kKilled, "signal: killed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest r = Sh(c.script);
    r.deadline = Steady::now() + 300ms;
    RunOutcome o = RunProgram(r);
    EXPECT_EQ(o.end, c.end);
    EXPECT_EQ(ExitText(o.wait_status), c.exit_text);
    EXPECT_EQ(o.Clean(), c.clean);
  }
}

// Nothing starts from a relative path, past the deadline or after a stop.
TEST(RunTest, WhatIsNeverStarted) {
  TempDir dir;
  const std::string touch = "touch " + dir.file("ran");
  RunRequest relative = Sh(touch);
  relative.path = "sh";
  RunOutcome o = RunProgram(relative);
  EXPECT_EQ(o.end, End::kNotStarted);
  ASSERT_TRUE(o.start_error);
  EXPECT_EQ(o.start_error->message(), "exec: \"sh\": not an absolute path");

  RunRequest late = Sh(touch);
  late.deadline = Steady::now() - 1ms;
  EXPECT_EQ(RunProgram(late).end, End::kKilled);

  std::stop_source source;
  source.request_stop();
  RunRequest stopped = Sh(touch);
  stopped.stop = source.get_token();
  EXPECT_EQ(RunProgram(stopped).end, End::kStopped);

  RunRequest missing = Sh(touch);
  missing.path = "/nonexistent/program";
  o = RunProgram(missing);
  EXPECT_EQ(o.end, End::kNotStarted);
  ASSERT_TRUE(o.start_error);
  EXPECT_EQ(o.start_error->message(), "fork/exec /nonexistent/program: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

// The input reaches the program byte for byte and then ends; without input
// its standard input is the null device, and an uncaptured stream goes there
// too.
TEST(RunTest, InputAndStreams) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"bytes kept", std::string("a\0b\xff\r\n  ", 8)},
      {"larger than a socket buffer", std::string(3 << 20, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest r = Sh("cat > " + dir.file("in"));
    r.input = c.input;
    RunOutcome o = RunProgram(r);
    EXPECT_TRUE(o.Clean()) << ExitText(o.wait_status);
    EXPECT_EQ(ReadFile(dir.file("in")), c.input);
  }

  RunRequest no_err = Sh("readlink /proc/self/fd/0 /proc/self/fd/2");
  no_err.capture_err = false;
  RunOutcome o = RunProgram(no_err);
  EXPECT_TRUE(o.Clean());
  EXPECT_EQ(o.out.str(), "/dev/null\n/dev/null\n");
  // Read in a command substitution: a redirection would change the answer.
  RunRequest no_out = Sh("fd1=$(readlink /proc/$$/fd/1); echo \"$fd1\" >&2");
  no_out.capture_out = false;
  o = RunProgram(no_out);
  EXPECT_TRUE(o.Clean());
  EXPECT_EQ(o.err.str(), "/dev/null\n");

  RunRequest fed = Sh("readlink /proc/self/fd/0");
  fed.input = "x";
  o = RunProgram(fed);
  EXPECT_TRUE(o.out.str().starts_with("socket:")) << o.out.str();
}

// A program that stops reading its input, or never reads it, is no failure
// of ours, and our write does not raise SIGPIPE, whatever its disposition:
// here it is the default, which would end this test.
TEST(RunTest, ProgramThatStopsReadingRaisesNoSignal) {
  struct sigaction dfl = {}, saved;
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &saved);
  for (const char* script : {"exit 0", "head -c 10 > /dev/null", "exit 2"}) {
    SCOPED_TRACE(script);
    RunRequest r = Sh(script);
    const std::string big(8 << 20, 's');
    r.input = big;
    RunOutcome o = RunProgram(r);
    EXPECT_EQ(o.end, End::kExited);
    EXPECT_EQ(o.input_error, 0);
    EXPECT_EQ(o.Clean(), std::string(script) != "exit 2");
  }
  sigaction(SIGPIPE, &saved, nullptr);
}

// Each captured stream is bounded on its own; a flooding program is cut off
// at the cap without waiting for its deadline (the closed pipe ends it).
TEST(RunTest, OutputCapIsExactPerStream) {
  struct Case {
    const char* name;
    const char* script;
    bool out_exceeded, err_exceeded;
  } cases[] = {
      {"at the cap", "head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2", false, false},
      {"output one byte over", "head -c 65537 /dev/zero", true, false},
      {"error one byte over", "head -c 65537 /dev/zero >&2", false, true},
      {"a flood", "exec yes", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest r = Sh(c.script);
    r.max_output = 64 * 1024;
    const auto start = Steady::now();
    RunOutcome o = RunProgram(r);
    EXPECT_LT(Steady::now() - start, 10s);
    EXPECT_EQ(o.out.exceeded(), c.out_exceeded);
    EXPECT_EQ(o.err.exceeded(), c.err_exceeded);
    EXPECT_LE(o.out.str().size(), r.max_output);
    if (!c.out_exceeded && !c.err_exceeded) {
      EXPECT_TRUE(o.Clean());
      EXPECT_EQ(o.out.str().size(), r.max_output);
      EXPECT_EQ(o.err.str().size(), r.max_output);
    }
  }
}

// A program it started that holds the output open does not hold the run past
// the stream wait; the run is then not clean.
TEST(RunTest, StreamsHeldOpenAreClosedAfterTheWait) {
  TempDir dir;
  RunRequest r = Sh("sleep 30 & echo $! > " + dir.file("pid") + "; echo hi; exit 0");
  r.stream_wait = 100ms;
  const auto start = Steady::now();
  RunOutcome o = RunProgram(r);
  const auto took = Steady::now() - start;
  pid_t grandchild = std::atoi(ReadFile(dir.file("pid")).c_str());
  if (grandchild > 0) kill(grandchild, SIGKILL);
  EXPECT_EQ(o.end, End::kExited);
  EXPECT_TRUE(o.streams_held);
  EXPECT_FALSE(o.Clean());
  EXPECT_EQ(o.out.str(), "hi\n");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
}

// A stop requested while the program runs kills it at once and ends the run
// without waiting for its streams.
TEST(RunTest, StopKillsAtOnce) {
  TempDir dir;
  RunRequest r = Sh("sleep 30 & echo $! > " + dir.file("pid") + "; exec sleep 30");
  std::stop_source source;
  r.stop = source.get_token();
  Steady::time_point stopped_at;
  std::thread stopper([&] {
    for (int i = 0; i < 500 && ReadFile(dir.file("pid")).empty(); ++i) std::this_thread::sleep_for(10ms);
    stopped_at = Steady::now();
    source.request_stop();
  });
  RunOutcome o = RunProgram(r);
  const auto took = Steady::now() - stopped_at;
  stopper.join();
  pid_t grandchild = std::atoi(ReadFile(dir.file("pid")).c_str());
  if (grandchild > 0) kill(grandchild, SIGKILL);
  EXPECT_EQ(o.end, End::kStopped);
  EXPECT_EQ(ExitText(o.wait_status), "signal: killed");
  EXPECT_LT(took, 1s);
}

// The notice comes once, on time, only while the program still runs.
TEST(RunTest, NoticeWhileTheProgramRuns) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds notice_after, deadline;
    int notices;
  } cases[] = {
      {"runs past the notice", "sleep 0.4", 150ms, 60s, 1},
      {"ends before it", "exit 0", 5s, 60s, 0},
      {"killed at the deadline first", "exec sleep 30", 200ms, 100ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest r = Sh(c.script);
    const auto start = Steady::now();
    r.notice_after = c.notice_after;
    r.deadline = start + c.deadline;
    int notices = 0;
    Steady::duration at{};
    r.notice = [&] {
      ++notices;
      at = Steady::now() - start;
    };
    RunProgram(r);
    EXPECT_EQ(notices, c.notices);
    if (notices > 0) {
      EXPECT_GE(at, c.notice_after);
    }
  }
}

// A launcher that ignores SIGCHLD makes the kernel reap our children itself:
// the run still ends when the program does (not at its deadline), and says
// that how it ended is unknown.
TEST(RunTest, ProgramReapedElsewhereEndsTheRun) {
  struct sigaction ignore = {}, saved;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &saved);
  RunRequest r = Sh("echo out; exit 0");
  const auto start = Steady::now();
  RunOutcome o = RunProgram(r);
  const auto took = Steady::now() - start;
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(o.end, End::kExited);
  EXPECT_EQ(o.wait_status, kUnknownStatus);
  EXPECT_EQ(ExitText(o.wait_status), "waitid: no child processes");
  EXPECT_FALSE(o.Clean());
  EXPECT_EQ(o.out.str(), "out\n");
  EXPECT_LT(took, 30s);
}

// The pids of our children that have not been reaped.
std::vector<std::string> ChildrenOfOurs() {
  std::vector<std::string> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream in(ReadFile(task.path() / "children"));
    for (std::string pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

// The threads of this process.
size_t Threads() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// A start that stalls in the kernel (a program on a mount that does not
// answer) is given up at the run's deadline or on its stop, as a run that
// outlasts them is, and the notice comes on time meanwhile; other programs
// start and end beside it; and the program, once its start is over, is
// killed and reaped with nobody waiting for it.
TEST(RunTest, StalledStartHoldsNothingBack) {
  TempDir dir;
  testkit::StalledProgram stalled("/bin/sh", dir.file("stalled"));
  if (!stalled.stalled()) GTEST_SKIP() << "no file lease here";
  const char* saved = getenv("PATH");
  const std::string old_path = saved ? saved : "";
  setenv("PATH", dir.file("").c_str(), 1);
  struct Case {
    const char* name;
    bool find;
    std::chrono::milliseconds deadline, notice_after;
    std::optional<std::chrono::milliseconds> stop_after;
    End end;
    int notices;
  } cases[] = {
      {"given up at the deadline", false, 1500ms, 500ms, std::nullopt, End::kKilled, 1},
      {"looked up, then given up at the deadline", true, 1500ms, 60s, std::nullopt, End::kKilled, 0},
      {"given up on a stop", false, 30s, 60s, 1000ms, End::kStopped, 0},
  };
  // Several callers at once: the starts of one program take one launcher
  // thread between them, however long they stall.
  constexpr int kCallers = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t threads_before = Threads();
    const auto start = Steady::now();
    std::stop_source source;
    std::atomic<int> over = 0;
    struct Caller {
      std::optional<RunOutcome> outcome;
      int notices = 0;
      Steady::duration noticed_at{};
      std::thread thread;
    } callers[kCallers];
    for (Caller& caller : callers) {
      caller.thread = std::thread([&] {
        RunRequest r;
        r.path = c.find ? "stalled" : stalled.path();
        r.find = c.find;
        r.argv = {"sh", "-c", "sleep 30"};
        r.deadline = start + c.deadline;
        r.notice_after = c.notice_after;
        r.notice = [&] {
          ++caller.notices;
          caller.noticed_at = Steady::now() - start;
        };
        r.stop = source.get_token();
        caller.outcome = RunProgram(r);
        ++over;
      });
    }
    std::this_thread::sleep_for(300ms);
    // The callers, one thread for the stalled program and one for the run
    // beside it, at the most.
    EXPECT_LE(Threads(), threads_before + kCallers + 2);
    RunOutcome beside = RunProgram(Sh("echo beside"));
    EXPECT_EQ(over, 0) << "the other run waited for the stalled start";
    EXPECT_LT(Steady::now() - start, 15s);
    EXPECT_TRUE(beside.Clean());
    EXPECT_EQ(beside.out.str(), "beside\n");
    if (c.stop_after) {
      std::this_thread::sleep_until(start + *c.stop_after);
      source.request_stop();
    }
    for (Caller& caller : callers) {
      caller.thread.join();
      EXPECT_EQ(caller.outcome->end, c.end);
      EXPECT_FALSE(caller.outcome->start_error);
      EXPECT_EQ(caller.outcome->wait_status, kUnknownStatus);
      EXPECT_EQ(caller.notices, c.notices);
      if (caller.notices > 0) {
        EXPECT_GE(caller.noticed_at, c.notice_after);
      }
    }
    // Far below the 45 s after which the kernel lets the start go on.
    EXPECT_LT(Steady::now() - start, 15s);
  }
  setenv("PATH", old_path.c_str(), 1);

  stalled.Release();
  for (int i = 0; i < 500 && !ChildrenOfOurs().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ChildrenOfOurs(), std::vector<std::string>{});
}

TEST(FindProgramTest, OnlyAnAbsolutePathCounts) {
  const char* saved = getenv("PATH");
  const std::string old_path = saved ? saved : "";
  const std::string cwd = std::filesystem::current_path();
  setenv("PATH", "/nonexistent:/bin", 1);
  EXPECT_EQ(FindProgram("sh"), "/bin/sh");
  EXPECT_EQ(FindProgramWithin("sh", Steady::now() + 60s), "/bin/sh");
  EXPECT_EQ(FindProgramWithin("none", Steady::now() + 60s), std::nullopt);
  std::filesystem::current_path("/");
  setenv("PATH", "bin", 1);
  EXPECT_FALSE(FindProgram("sh"));
  setenv("PATH", "", 1);
  EXPECT_FALSE(FindProgram("sh"));
  std::filesystem::current_path(cwd);
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace base
