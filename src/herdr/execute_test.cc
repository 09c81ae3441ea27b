#include "herdr/execute.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace herdr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Deadline Far() { return Clock::now() + 60s; }

RunResult Sh(const std::string& script, Deadline deadline = Far()) {
  return execute(deadline, "/bin/sh", {"-c", script});
}

std::string ErrorText(const RunResult& r) { return r.error ? r.error->message() : "<none>"; }

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/herdr_exec_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

pid_t ReadPid(const std::string& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

bool Gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// The limit is exact on either stream, and passing it wins over a clean exit.
TEST(ExecuteTest, OutputLimitIsExact) {
  struct Case {
    const char* name;
    const char* script;
    bool ok;
  } cases[] = {
      {"stdout at the limit", "head -c 1048576 /dev/zero", true},
      {"stdout one byte over", "head -c 1048577 /dev/zero", false},
      {"stderr one byte over", "head -c 1048577 /dev/zero >&2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Sh(c.script);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << ErrorText(r);
      EXPECT_EQ(r.output.size(), kMaxOutputBytes);
    } else {
      EXPECT_EQ(ErrorText(r), "command output limit exceeded");
      EXPECT_EQ(r.output, "");
    }
  }
}

TEST(ExecuteTest, FailedRunKeepsStandardErrorOnlyWhenItIsJSON) {
  struct Case {
    const char* name;
    const char* script;
    const char* output;
  } cases[] = {
      {"JSON object", "echo out; printf ' {\"error\":{\"code\":\"x\"}}\\n' >&2; exit 1",
       " {\"error\":{\"code\":\"x\"}}\n"},
      {"plain text", "echo out; echo oops >&2; exit 1", ""},
      {"nothing", "echo out; exit 3", ""},
      {"two JSON values", "echo '{} {}' >&2; exit 1", ""},
      {"killed by a signal", "echo '{}' >&2; kill -9 $$", "{}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Sh(c.script);
    EXPECT_EQ(ErrorText(r), "command failed");
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(ExecuteTest, SuccessReturnsStandardOutputWithAnEmptyInput) {
  RunResult r = Sh("cat; printf 'a b'; echo noise >&2");
  ASSERT_TRUE(r.ok()) << ErrorText(r);
  EXPECT_EQ(r.output, "a b");
}

TEST(ExecuteTest, ArgumentsPassAsTheyAre) {
  RunResult r = execute(Far(), "printf", {"%s|", "a b", "$HOME", "'\"", ""});
  ASSERT_TRUE(r.ok()) << ErrorText(r);
  EXPECT_EQ(r.output, "a b|$HOME|'\"||");
}

// Our own environment by default; exactly the given one when there is one.
TEST(ExecuteTest, EnvironmentIsOursUnlessGiven) {
  ASSERT_EQ(setenv("TOVRIK_EXEC_TEST", "ours", 1), 0);
  const std::string script = "printf '%s|%s' \"${TOVRIK_EXEC_TEST-unset}\" \"${TOVRIK_EXEC_GIVEN-unset}\"";
  RunResult inherited = Sh(script);
  ASSERT_TRUE(inherited.ok()) << ErrorText(inherited);
  EXPECT_EQ(inherited.output, "ours|unset");
  const std::vector<std::string> env = {"TOVRIK_EXEC_GIVEN=given"};
  RunResult given = execute(Far(), "/bin/sh", {"-c", script}, &env);
  ASSERT_TRUE(given.ok()) << ErrorText(given);
  EXPECT_EQ(given.output, "unset|given");
  unsetenv("TOVRIK_EXEC_TEST");
}

TEST(ExecuteTest, ProgramThatCannotStartFails) {
  EXPECT_EQ(ErrorText(execute(Far(), "/nonexistent/herdr", {})), "command failed");
  EXPECT_EQ(ErrorText(execute(Far(), "no-such-program-anywhere", {})), "command failed");
}

TEST(ExecuteTest, PassedDeadlineStartsNothing) {
  TempDir dir;
  RunResult r = Sh("touch " + dir.file("ran"), Clock::now() - 1ms);
  EXPECT_EQ(ErrorText(r), "command failed");
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

// A child that never ends is killed at the deadline and reaped.
TEST(ExecuteTest, NeverEndingChildIsKilledAtTheDeadline) {
  TempDir dir;
  auto start = Clock::now();
  RunResult r = Sh("echo $$ > " + dir.file("pid") + "; exec sleep 100", Clock::now() + 300ms);
  auto took = Clock::now() - start;
  EXPECT_EQ(ErrorText(r), "command failed");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(Gone(ReadPid(dir.file("pid"))));
}

// A grandchild that keeps the output pipe open does not hold the run past
// 250 ms after the child ends, and the run counts as failed.
TEST(ExecuteTest, StreamsHeldOpenAfterExitAreClosedAfter250ms) {
  TempDir dir;
  auto start = Clock::now();
  RunResult r = Sh("sleep 30 & echo $! > " + dir.file("pid") + "; echo hi; exit 0");
  auto took = Clock::now() - start;
  pid_t grandchild = ReadPid(dir.file("pid"));
  if (grandchild > 0) kill(grandchild, SIGKILL);
  EXPECT_EQ(ErrorText(r), "command failed");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

// A child that floods its output is cut off at the limit without waiting for
// the deadline: the closed pipe ends it.
TEST(ExecuteTest, FloodingChildEndsWithTheLimitError) {
  auto start = Clock::now();
  RunResult r = execute(Far(), "yes", {});
  EXPECT_EQ(ErrorText(r), "command output limit exceeded");
  EXPECT_EQ(r.output, "");
  EXPECT_LT(Clock::now() - start, 2500ms);
}

// A derived deadline is the earlier of the caller's and the budget from the
// clock's now; it is over once the clock reaches it.
TEST(DeadlineTest, WithinAndDoneReadTheGivenClock) {
  const Deadline now = Deadline{} + 1h;
  const base::Clock clock = [now] { return now; };
  EXPECT_EQ(Within(clock, now + 1s, 3s), now + 1s);
  EXPECT_EQ(Within(clock, now + 60s, 3s), now + 3s);
  EXPECT_FALSE(Done(clock, now + 1ns));
  EXPECT_TRUE(Done(clock, now));
  EXPECT_TRUE(Done(clock, now - 1s));
}

}  // namespace
}  // namespace herdr

namespace herdr {
namespace {

TEST(ExecuteTest, OwnBoundIsThreeSeconds) {
  auto start = std::chrono::steady_clock::now();
  RunResult r = execute(std::chrono::steady_clock::now() + std::chrono::seconds(60), "sleep", {"100"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error ? r.error->message() : "", "command failed");
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace herdr
