/*
 * Checks how a binding is validated, parsed from an environment block, inherited up a process tree
 * and handed to a child. The tests are mostly tables of cases in which a row changes one thing
 * about a good set of variables or a good tree. The walk runs against a fake /proc written to disk
 * as status and environ files, then once against the real /proc with a spawned shell in place of
 * the ancestor. The fake processes carry the test's own user ID unless a row overrides it, so a
 * walk that ends early does so for the reason the row gives.
 */
#include "herdr/binding.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"

namespace herdr {
namespace {

using namespace std::string_literals;

// Has to match the default `uids` of Proc, or the walks would end at their first process. It need
// not be the user running the tests: the walk compares it with the text of the status file, not
// with the file's owner.
constexpr uid_t kMe = 1000;

// An environment block of "NAME=value" entries, each ended by a NUL byte.
std::string Environ(std::initializer_list<std::string> entries) {
  std::string block;
  // The NUL is added as a char; the string literal "\0" would count as empty and leave the entries
  // run together.
  for (const std::string& e : entries) block += e + '\0';
  return block;
}

const std::string kPaneEnv = Environ({"HERDR_ENV=1", "HERDR_SESSION=main", "HERDR_PANE_ID=w1:p1"});

// One process of a fake /proc tree.
struct Proc {
  pid_t pid;
  pid_t parent;
  std::string environ;
  // Real, effective, saved and file system ID, in the order and with the tabs of the "Uid:" line.
  // All four must equal the walk's `uid` for it to go on.
  std::string uids = "1000\t1000\t1000\t1000";
};

// A fake /proc in a temporary directory: PID/status and PID/environ as the
// kernel writes them, for the parts the walk reads.
class FakeProc {
 public:
  FakeProc() {
    // mkdtemp fills in the Xs in place, so the template must be a writable array.
    char tmpl[] = "/tmp/herdr_proc_XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~FakeProc() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }

  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete when this returns. The parent need not be added: a walk that reaches a pid without a
  // directory ends there unbound.
  void Add(const Proc& p) {
    std::string dir = root_ + "/" + std::to_string(p.pid);
    std::filesystem::create_directory(dir);
    // The neighbouring lines matter: "Pid:" and "TracerPid:" resemble "PPid:", and "Gid:" also
    // holds four numbers, so the parser has to match its keys from the start of a line.
    std::ofstream(dir + "/status") << "Name:\tsh\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t"
                                   << p.pid << "\nPid:\t" << p.pid << "\nPPid:\t" << p.parent
                                   << "\nTracerPid:\t0\nUid:\t" << p.uids
                                   << "\nGid:\t1000\t1000\t1000\t1000\nFDSize:\t64\n";
    std::ofstream(dir + "/environ", std::ios::binary) << p.environ;
  }

 private:
  std::string root_;
};

TEST(BindingTest, ValidBindingNeedsAllThreeExactly) {
  struct Case {
    const char* name;
    BindingVars vars;
    bool bound;
  } cases[] = {
      {"pane", {"1", "main", "w1:p1"}, true},
      {"HERDR_ENV true", {"true", "main", "w1:p1"}, false},
      {"HERDR_ENV empty", {"", "main", "w1:p1"}, false},
      {"HERDR_ENV absent", {std::nullopt, "main", "w1:p1"}, false},
      {"session malformed", {"1", ".main", "w1:p1"}, false},
      {"session absent", {"1", std::nullopt, "w1:p1"}, false},
      {"pane malformed", {"1", "main", "w1:p"}, false},
      {"pane absent", {"1", "main", std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = ValidBinding(c.vars);
    ASSERT_EQ(b.has_value(), c.bound);
    if (b) {
      EXPECT_EQ(b->session, "main");
      EXPECT_EQ(b->pane, "w1:p1");
    }
  }
}

TEST(BindingTest, VariablesOfAnEnvironmentBlock) {
  struct Case {
    const char* name;
    std::string block;
    // `{}` in a slot means absent and "" means present but empty; comparing the optionals keeps
    // the two apart. The row without a final NUL needs the `s` suffix, since a plain literal would
    // end at the NUL inside it.
    BindingVars want;
  } cases[] = {
      {"none", Environ({"PATH=/bin", "HOME=/root"}), {}},
      {"all three", kPaneEnv, {"1", "main", "w1:p1"}},
      {"first of a name counts", Environ({"HERDR_ENV=1", "HERDR_ENV=0"}), {"1", {}, {}}},
      {"empty value is present", Environ({"HERDR_SESSION="}), {{}, "", {}}},
      {"last entry without its NUL", "HERDR_ENV=1\0HERDR_PANE_ID=w1:p1"s, {"1", {}, "w1:p1"}},
      {"a longer name is another", Environ({"HERDR_ENVX=1", "XHERDR_ENV=1", "HERDR_ENV"}), {}},
      {"a value holding =", Environ({"HERDR_SESSION=a=b"}), {{}, "a=b", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindingVars got = BindingVarsOf(c.block);
    EXPECT_EQ(got.env, c.want.env);
    EXPECT_EQ(got.session, c.want.session);
    EXPECT_EQ(got.pane, c.want.pane);
  }
}

// The walk over a fake process tree, starting at pid 10 unless said.
TEST(BindingTest, WalkTakesTheNearestAncestorThatNamesABinding) {
  const std::string other = Environ({"HERDR_ENV=1", "HERDR_SESSION=other", "HERDR_PANE_ID=w2:p7"});
  const std::string bare = Environ({"PATH=/bin"});
  // A binding whose last variable ends exactly at the size limit.
  std::string atLimit = Environ({"HERDR_ENV=1", "HERDR_SESSION=main"});
  // The 4 is "PAD=" and the 20 is this entry's NUL plus the 19 bytes of the pane entry. The first
  // two entries take 12 + 19 = 31 bytes, so the padding is 1048576 - 31 - 4 - 20 = 1048521 bytes.
  atLimit += "PAD=" + std::string(kMaxEnvironBytes - atLimit.size() - 4 - 20, 'x') + '\0';
  // Left without a NUL so that the value's last byte is the block's last. Losing that byte would
  // give "w1:p", which is not a valid pane.
  atLimit += "HERDR_PANE_ID=w1:p1";
  ASSERT_EQ(atLimit.size(), kMaxEnvironBytes);

  // A chain of `n` bare processes 10, 11, ... whose last has the pane.
  auto chain = [&](int n) {
    std::vector<Proc> procs;
    for (int i = 0; i < n; ++i) {
      // With n = 16 the pane belongs to pid 25, the last one the walk examines; with n = 17 it
      // belongs to pid 26, one step too far.
      procs.push_back({10 + i, 11 + i, i == n - 1 ? kPaneEnv : bare});
    }
    return procs;
  };

  struct Case {
    const char* name;
    std::vector<Proc> tree;
    std::optional<std::string> session;  // the bound session, or unbound
    // Comes last with a default so that most rows can omit it. Starts of 1, 0 and -3 fail the
    // walk's `pid > 1` test before any process is opened.
    pid_t start = 10;
  } cases[] = {
      {"parent in a pane", {{10, 5, kPaneEnv}}, "main"},
      {"grandparent behind a bare parent", {{10, 11, bare}, {11, 5, kPaneEnv}}, "main"},
      {"the nearest wins", {{10, 11, other}, {11, 5, kPaneEnv}}, "other"},
      {"nobody in a pane", {{10, 11, bare}, {11, 5, bare}, {5, 1, bare}}, std::nullopt},
      {"an empty environment is passed", {{10, 11, ""}, {11, 5, kPaneEnv}}, "main"},
      // The nearest process that sets any of the three decides, as our own
      // environment does: a broken or partial set leaves us unbound, however
      // good a set further up.
      {"nearest says not in a pane", {{10, 11, Environ({"HERDR_ENV=0"})}, {11, 5, kPaneEnv}},
       std::nullopt},
      {"nearest set malformed", {{10, 11, Environ({"HERDR_ENV=true", "HERDR_SESSION=main",
                                                   "HERDR_PANE_ID=w1:p1"})},
                                 {11, 5, kPaneEnv}},
       std::nullopt},
      {"nearest set partial", {{10, 11, Environ({"HERDR_SESSION=main"})}, {11, 5, kPaneEnv}},
       std::nullopt},
      {"nearest set emptied", {{10, 11, Environ({"HERDR_ENV="})}, {11, 5, kPaneEnv}},
       std::nullopt},
      {"only malformed sets", {{10, 11, Environ({"HERDR_ENV=true"})}, {11, 5, bare}},
       std::nullopt},
      // Another user's process ends the walk, whatever it or those above hold.
      {"another user's parent", {{10, 11, kPaneEnv, "0\t0\t0\t0"}}, std::nullopt},
      {"another user between", {{10, 11, bare}, {11, 12, bare, "1001\t1001\t1001\t1001"},
                                {12, 5, kPaneEnv}},
       std::nullopt},
      {"set-user-ID in flight", {{10, 11, kPaneEnv, "1000\t0\t0\t0"}}, std::nullopt},
      {"file system user differs", {{10, 11, kPaneEnv, "1000\t1000\t1000\t0"}}, std::nullopt},
      {"user line malformed", {{10, 11, kPaneEnv, "1000 x"}}, std::nullopt},
      {"user line short", {{10, 11, kPaneEnv, "1000\t1000"}}, std::nullopt},
      // Bounds and ends of the chain.
      {"sixteenth ancestor", chain(kMaxAncestors), "main"},
      {"seventeenth ancestor", chain(kMaxAncestors + 1), std::nullopt},
      {"a loop ends", {{10, 11, bare}, {11, 10, bare}}, std::nullopt},
      {"parent 0 ends", {{10, 0, bare}}, std::nullopt},
      {"pid 1 is not read", {{1, 0, kPaneEnv}}, std::nullopt, 1},
      {"start at 0", {{10, 5, kPaneEnv}}, std::nullopt, 0},
      {"start negative", {{10, 5, kPaneEnv}}, std::nullopt, -3},
      {"parent gone", {{10, 99, bare}}, std::nullopt},
      {"environment at the limit", {{10, 5, atLimit}}, "main"},
      {"environment past the limit", {{10, 5, kPaneEnv + std::string(kMaxEnvironBytes, 'x')}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, so no process of an earlier row can be found by a later walk.
    FakeProc proc;
    for (const Proc& p : c.tree) proc.Add(p);
    auto b = InheritedBinding(proc.root(), c.start, kMe);
    ASSERT_EQ(b.has_value(), c.session.has_value());
    if (b) {
      EXPECT_EQ(b->session, *c.session);
      // Bound rows use only two sets of variables, so the session tells which pane belongs with
      // it.
      EXPECT_EQ(b->pane, *c.session == "main" ? "w1:p1" : "w2:p7");
      EXPECT_TRUE(b->inherited);
    }
  }
}

TEST(BindingTest, UnreadableProcessEndsTheWalk) {
  FakeProc proc;
  proc.Add({10, 11, Environ({"PATH=/bin"})});
  proc.Add({11, 5, kPaneEnv});
  // Shows that the intact tree binds, so that the failures below can be put down to the removed
  // files.
  EXPECT_TRUE(InheritedBinding(proc.root(), 10, kMe));
  // The first removal stops the walk at its second process, after 10 has been read and passed; the
  // second stops it at 10 itself.
  for (const char* file : {"11/environ", "10/status"}) {
    SCOPED_TRACE(file);
    std::filesystem::remove(proc.root() + "/" + file);
    EXPECT_FALSE(InheritedBinding(proc.root(), 10, kMe));
  }
  EXPECT_FALSE(InheritedBinding(proc.root() + "/missing", 10, kMe));
}

// The real /proc: a child started with a pane's variables binds whoever asks
// from below it, and only for its own user.
TEST(BindingTest, RealProcessTree) {
  auto sh = base::LookPath("/bin/sh");
  ASSERT_TRUE(sh);
  const std::vector<std::string> env = {"PATH=/bin", "HERDR_ENV=1", "HERDR_SESSION=real",
                                        "HERDR_PANE_ID=w4:p2"};
  base::SpawnOptions options{base::Stdio::Pipe, base::Stdio::Pipe, base::Stdio::Null, &env};
  // Spawn returns before the kernel has placed the new environment, so the
  // shell says when it runs; it ends when its input closes.
  auto child = base::Spawn(*sh, {"sh", "-c", "echo up; read x"}, options);
  ASSERT_TRUE(child) << child.error().message();
  char buf[8];
  // Blocks until the shell has written its line, which proves that its environment is in place.
  ASSERT_GT(read(child->out(), buf, sizeof buf), 0);
  auto b = InheritedBinding("/proc", child->pid(), getuid());
  // No ID of the child equals this one, so the walk ends at the child's status, before its
  // environment is looked at.
  auto other_user = InheritedBinding("/proc", child->pid(), getuid() + 1);
  // Closing the pipes ends the shell's `read`, and with it the shell. The checks on the results
  // wait until after Wait, so a failing one cannot leave the test with the shell still running.
  child->ClosePipes();
  child->Wait();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->session, "real");
  EXPECT_EQ(b->pane, "w4:p2");
  EXPECT_FALSE(other_user);
}

TEST(BindingTest, EnvironmentForHerdrCarriesTheBinding) {
  // A value already in our environment must be replaced, not joined by a second entry: getenv
  // would return whichever came first.
  ASSERT_EQ(setenv("HERDR_SESSION", "stale", 1), 0);
  auto env = EnvironmentWith(Binding{"main", "w1:p1", true});
  // Undone before the first check, as `env` holds its own copies of the strings and later tests
  // should not see the stale value.
  unsetenv("HERDR_SESSION");
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_EQ(count("HERDR_ENV="), 1);
  EXPECT_EQ(count("HERDR_SESSION="), 1);
  EXPECT_EQ(count("HERDR_PANE_ID="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "HERDR_SESSION=main"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HERDR_PANE_ID=w1:p1"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HERDR_ENV=1"), env.end());
  // Variables outside the three pass through unchanged in number, here PATH if we have one.
  EXPECT_EQ(count("PATH="), getenv("PATH") ? 1 : 0);
}

}  // namespace
}  // namespace herdr
