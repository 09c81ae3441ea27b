/*
 * Exercises Status and its helpers, mostly against a fake Herdr whose scripted replies and clock
 * let deadlines pass without waiting. The StatusTest fixture counts project lookups and can make
 * them take time; tests that need other replies or a stop token build their own fake and Client.
 * The ID and matching tests call the functions directly. One test runs a real script, to show that
 * a stop ends the process itself.
 */
#include "herdr/status.h"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "herdr/client.h"
#include "support/herdr/fake_herdr.h"

namespace herdr {
namespace {

using namespace std::chrono_literals;
using testkit::AgentListJSON;
using testkit::FakeAgent;
using testkit::FakeHerdr;

// A session "main" whose agents the test sets, and a project function that
// names a directory by its last element, counts its calls and takes
// `project_time_` of the fake Herdr's clock.
class StatusTest : public ::testing::Test {
 protected:
  // Status needs the compatibility check to pass before it reads the list, so that reply is set
  // for all tests of the fixture.
  StatusTest() { fake_.Ok("status --json", testkit::StatusJSON("main")); }

  // The project function captures this, so a Client made here must not outlive the fixture.
  Client MakeClient() {
    return Client(
        "main", "w1:p1", fake_.Runner(),
        [this](Deadline, const std::string& cwd) {
          ++project_calls_[cwd];
          fake_.Advance(project_time_);
          // A path without a slash comes back whole, because npos + 1 wraps to 0; "/src/api" gives
          // "api".
          return cwd.empty() ? std::string() : cwd.substr(cwd.rfind('/') + 1);
        },
        fake_.Clock());
  }
  void SetAgents(const std::vector<FakeAgent>& agents) {
    fake_.Ok("agent list", AgentListJSON(agents));
  }
  // The deadline is measured on the fake clock, the same one the Client is given, so moving that
  // clock is enough to make a call late.
  base::Result<StatusReport> Run(const std::string& query = "",
                                 std::chrono::milliseconds within = 60s) {
    return Status(MakeClient(), fake_.Now() + within, query);
  }
  std::vector<std::string> Names(const StatusReport& s) {
    std::vector<std::string> out;
    for (const Agent& a : s.agents) out.push_back(a.name);
    return out;
  }

  FakeHerdr fake_;
  // Counts add up over all the runs within one test.
  std::map<std::string, int> project_calls_;
  // Zero by default, so a lookup takes no time unless a test sets this.
  std::chrono::milliseconds project_time_{0};
};

TEST_F(StatusTest, EmptyListIsAnEmptyArray) {
  SetAgents({});
  auto s = Run();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->agents.empty());
  auto text = EncodeStatus(*s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"agents\":[]"), std::string::npos) << *text;
  // The fixed note does not contain the word, so searching the whole text is enough to show that
  // no member was written as null.
  EXPECT_EQ(text->find("null"), std::string::npos);
}

// What snapshot refuses (client_test.cc) ends the status with the same
// message, and nothing more is run.
TEST_F(StatusTest, SnapshotFailuresPassUnchanged) {
  struct Case {
    const char* name;
    std::vector<RunResult> status, list;
    std::string error;
  } cases[] = {
      {"incompatible", {testkit::Failed()}, {testkit::Ok(AgentListJSON({FakeAgent{}}))},
       "Herdr is unavailable or incompatible; check herdr status in the bound session"},
      {"unreadable", {testkit::Ok(testkit::StatusJSON("main"))}, {testkit::Ok("agents: none")},
       "cannot read Herdr agent metadata; check the bound session"},
      {"too many", {testkit::Ok(testkit::StatusJSON("main"))},
       {testkit::Ok(AgentListJSON(std::vector<FakeAgent>(129)))},
       "too many agents in the bound Herdr session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps the replies and the clock of one case out of the next.
    FakeHerdr fake;
    fake.On("status --json", c.status);
    fake.On("agent list", c.list);
    // Status returns on a failed snapshot before its naming loop, so this must stay at zero.
    size_t projects = 0;
    Client client("main", "w1:p1", fake.Runner(),
                  [&](Deadline, const std::string&) {
                    ++projects;
                    return std::string("p");
                  },
                  fake.Clock());
    auto s = Status(client, fake.Now() + 60s, "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(projects, 0u);
  }
}

// The rows that change the state or the name keep the same ID, since neither is hashed. The last
// four each blank one required identity field and lose the ID while the rest of the record stays.
// The unsafe name row shows that agent_name does not step in for a name that was given but
// refused.
TEST_F(StatusTest, PublicRecords) {
  // Starts from a default agent and applies one change, so a row shows just what differs from the
  // idle agent.
  auto with = [](auto change) {
    FakeAgent a;
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    FakeAgent raw;
    Agent want;
  } cases[] = {
      {"idle agent", FakeAgent{},
       {"agent-20c4d3db76cf8eb721403b8e", "writer", "claude", "api", "idle", false}},
      {"blocked", with([](FakeAgent& a) { a.state = "blocked"; }),
       {"agent-20c4d3db76cf8eb721403b8e", "writer", "claude", "api", "blocked", true}},
      {"Idle is unknown", with([](FakeAgent& a) { a.state = "Idle"; }),
       {"agent-20c4d3db76cf8eb721403b8e", "writer", "claude", "api", "unknown", false}},
      {"busy is unknown", with([](FakeAgent& a) { a.state = "busy"; }),
       {"agent-20c4d3db76cf8eb721403b8e", "writer", "claude", "api", "unknown", false}},
      {"no state", with([](FakeAgent& a) { a.state = ""; }),
       {"agent-20c4d3db76cf8eb721403b8e", "writer", "claude", "api", "unknown", false}},
      {"agent_name fallback", with([](FakeAgent& a) { a.name = ""; a.agent_name = " rev "; }),
       {"agent-20c4d3db76cf8eb721403b8e", "rev", "claude", "api", "idle", false}},
      {"no name", with([](FakeAgent& a) { a.name = ""; }),
       {"agent-20c4d3db76cf8eb721403b8e", "", "claude", "api", "idle", false}},
      {"unsafe name", with([](FakeAgent& a) { a.name = "a/b"; a.agent_name = "ok"; }),
       {"agent-20c4d3db76cf8eb721403b8e", "", "claude", "api", "idle", false}},
      {"no session value", with([](FakeAgent& a) { a.session_value = ""; }),
       {"", "writer", "claude", "api", "idle", false}},
      {"no session kind", with([](FakeAgent& a) { a.session_kind = ""; }),
       {"", "writer", "claude", "api", "idle", false}},
      {"no terminal", with([](FakeAgent& a) { a.terminal = ""; }),
       {"", "writer", "claude", "api", "idle", false}},
      {"no pane", with([](FakeAgent& a) { a.pane = ""; }),
       {"", "writer", "claude", "api", "idle", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetAgents({c.raw});
    auto s = Run();
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->agents.size(), 1u);
    // Comparing the encoded text covers all the fields at once, including whether the name key is
    // left out.
    EXPECT_EQ(EncodeAgent(s->agents[0]), EncodeAgent(c.want));
  }
}

// The ID hashes the exact JSON text of the identity fields, so it is stable
// across processes and differs between sessions. The expected values were
// computed independently of this code.
TEST(IDTest, KnownDigests) {
  // These are the identity fields of a default FakeAgent, hence the ID that PublicRecords expects.
  // Changing the session alone gives a different one.
  RawAgent raw;
  raw.Pane = "w1:p2";
  raw.Terminal = "t2";
  raw.Kind = "claude";
  raw.Identity = {"claude", "hook", "s-2"};
  EXPECT_EQ(id("main", raw), "agent-20c4d3db76cf8eb721403b8e");
  EXPECT_EQ(id("other", raw), "agent-d6be550737d13b3b9e6c4441");

  // The value mixes HTML characters, a line separator, control characters, a quote, a backslash,
  // an invalid UTF-8 byte and an accented letter, so a change in how any of them is escaped alters
  // the digest. Kind and the source are empty, which does not prevent an ID.
  RawAgent odd;
  odd.Pane = "w1:p2";
  odd.Terminal = "t2";
  odd.Identity = {"k", "", "a<b>&\xe2\x80\xa8\x01\"\\\x08\x0c\x7f\xff\xc3\xa9"};
  EXPECT_EQ(id("main", odd), "agent-6fec616ff5afe44d11dd9eab");
  // Six characters of prefix and 24 hex digits.
  EXPECT_EQ(id("main", odd).size(), 30u);
}

// AGENT-ABC fails because IDs are compared byte for byte, while WRITER passes because names are
// folded. The claude and idle rows show that kind and status are not searched. The unnamed agent
// has an empty name and project, which a blank target must not match.
TEST(MatchesTest, ExactIDThenFoldedNameThenProject) {
  Agent a{"agent-abc", "Writer", "claude", "API", "idle", false};
  Agent unnamed{"agent-def", "", "claude", "", "idle", false};
  struct Case {
    const char* target;
    const Agent* agent;
    bool want;
  } cases[] = {
      {"agent-abc", &a, true},     {" agent-abc\t", &a, true},  {"AGENT-ABC", &a, false},
      {"agent-ab", &a, false},     {"writer", &a, true},        {"  WRITER ", &a, true},
      {"api", &a, true},           {"claude", &a, false},       {"idle", &a, false},
      {"", &a, false},             {"   ", &a, false},          {"writ", &a, false},
      {"", &unnamed, false},       {" ", &unnamed, false},      {"agent-def", &unnamed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(matches(*c.agent, c.target), c.want);
  }
  Agent kelvin{"", "\u212a", "", "", "idle", false};  // KELVIN SIGN folds to k
  EXPECT_TRUE(matches(kelvin, "k"));
  // The capital and the final form both fold together with this letter. Lowercasing alone would
  // leave the final form as it is and miss that match.
  Agent sigma{"", "\u03c3", "", "", "idle", false};
  EXPECT_TRUE(matches(sigma, "\u03a3"));
  EXPECT_TRUE(matches(sigma, "\u03c2"));
}

// The helper keeps the default directory, so api finds it along with the writer. Three blanks find
// nothing although an empty query lists all, and codex, a kind, finds nothing either.
TEST_F(StatusTest, QueryFiltersByExactMatch) {
  FakeAgent writer;
  FakeAgent reviewer;
  reviewer.pane = "w1:p3";
  reviewer.terminal = "t3";
  reviewer.name = "Reviewer";
  reviewer.cwd = "/src/web";
  FakeAgent other;
  other.pane = "w2:p1";
  other.terminal = "t4";
  other.name = "helper";
  other.kind = "codex";
  SetAgents({writer, reviewer, other});
  struct Case {
    const char* query;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"writer", "Reviewer", "helper"}},
      {"  reviewer ", {"Reviewer"}},
      {"api", {"writer", "helper"}},
      {"codex", {}},
      {"   ", {}},
      {"agent-20c4d3db76cf8eb721403b8e", {"writer"}},
      {"AGENT-20C4D3DB76CF8EB721403B8E", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto s = Run(c.query);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(Names(*s), c.names);
  }
}

// The query matches no agent, yet each directory is still looked up, because the project has to be
// known before it can be matched. Six agents share three directories, the empty one included.
TEST_F(StatusTest, OneProjectLookupPerDistinctDirectory) {
  std::vector<FakeAgent> agents;
  for (const char* cwd : {"/src/api", "/src/api", "/src/web", "/src/api", "", ""}) {
    FakeAgent a;
    a.cwd = cwd;
    agents.push_back(a);
  }
  SetAgents(agents);
  auto s = Run("nothing matches this");
  ASSERT_TRUE(s);
  EXPECT_EQ(project_calls_, (std::map<std::string, int>{{"", 1}, {"/src/api", 1}, {"/src/web", 1}}));
  // The compatibility check and the agent list; naming and filtering run no further Herdr command.
  EXPECT_EQ(fake_.Calls().size(), 2u);
}

// Every agent was read, but naming their projects took past the deadline:
// no partial list is returned.
TEST_F(StatusTest, TimesOutWhenTheDeadlinePassesWhileNamingProjects) {
  // Two distinct directories at 60 ms each take 120 ms, which is past a 100 ms deadline and inside
  // a 150 ms one.
  FakeAgent web;
  web.cwd = "/src/web";
  SetAgents({FakeAgent{}, web});
  project_time_ = 60ms;
  auto s = Run("", 100ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Herdr status timed out; request a fresh status");
  // Both lookups ran, so the refusal comes from the check after the loop and not from an early
  // exit.
  EXPECT_EQ(project_calls_.size(), 2u);
  // The same work within the deadline succeeds.
  auto in_time = Run("", 150ms);
  ASSERT_TRUE(in_time) << in_time.error().message();
  EXPECT_EQ(in_time->agents.size(), 2u);
}

// The status's own 10 seconds hold even when the caller allows more.
TEST_F(StatusTest, BoundedToTenSeconds) {
  // One lookup of exactly 10 s already counts as late, and 9999 ms is still in time, so the bound
  // itself is excluded.
  SetAgents({FakeAgent{}});
  project_time_ = 10s;
  auto s = Run("", 60s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Herdr status timed out; request a fresh status");
  project_time_ = 9999ms;
  EXPECT_TRUE(Run("", 60s));
}

// A stop ends the call with an error as soon as it is seen, wherever the call
// is, and nothing more runs: no later Herdr command, no later project. The
// project function is handed the call's token, to stop its own git.
TEST_F(StatusTest, StopEndsTheCallAndRunsNothingMore) {
  // Three different directories, so that a stop during the first lookup leaves two that must not
  // happen.
  FakeAgent api, web, docs;
  web.cwd = "/src/web";
  docs.cwd = "/src/docs";
  SetAgents({api, web, docs});
  struct Case {
    const char* name;
    const char* during;  // the Herdr command during which the stop comes
    bool before;         // the stop comes before the call
    bool while_naming;   // the stop comes while the first project is named
    // Herdr commands started in all, counting the one during which the stop came: the check is the
    // first and the list the second.
    size_t runs;
    size_t projects;
  } cases[] = {
      {"before the call", nullptr, true, false, 0, 0},
      {"during the compatibility check", "status --json", false, false, 1, 0},
      {"during the agent list", "agent list", false, false, 2, 0},
      {"while naming projects", nullptr, false, true, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHerdr fake;
    fake.Ok("status --json", testkit::StatusJSON("main"));
    fake.Ok("agent list", AgentListJSON({api, web, docs}));
    std::stop_source source;
    if (c.before) source.request_stop();
    if (c.during) fake.During(c.during, [&] { source.request_stop(); });
    size_t projects = 0;
    // Starts true so that the cases which never reach a lookup pass this check.
    bool token_passed = true;
    Client client("main", "w1:p1", fake.Runner(),
                  [&](Deadline, const std::string& cwd, std::stop_token stop) {
                    ++projects;
                    // A default token has no source behind it and reports false here, so this
                    // fails if Status does not hand its own token on.
                    token_passed = token_passed && stop.stop_possible();
                    if (c.while_naming) source.request_stop();
                    return cwd.substr(cwd.rfind('/') + 1);
                  },
                  fake.Clock());
    auto s = Status(client, fake.Now() + 60s, "", source.get_token());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Herdr status cancelled");
    EXPECT_EQ(fake.Calls().size(), c.runs);
    EXPECT_EQ(projects, c.projects);
    EXPECT_TRUE(token_passed);
  }
}

// A stop while a real herdr runs kills it at once: the call returns well
// before the runner's own 3 seconds, and the process is gone.
TEST(StatusStopTest, StopKillsTheRunningHerdr) {
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // literal.
  char tmpl[] = "/tmp/herdr_stop_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string script = dir + "/herdr";
  const std::string pid_file = dir + "/pid";
  // The pid is written to a temporary name and then moved, so the file is complete as soon as it
  // exists. exec lets sleep take over the shell's process, so the recorded pid is that of the
  // process to be killed. The stream is a temporary, closed at the end of this statement, before
  // the script is run.
  std::ofstream(script) << "#!/bin/sh\necho $$ > " << pid_file << ".tmp\nmv " << pid_file
                        << ".tmp " << pid_file << "\nexec sleep 30\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Runs the script through the real execute and passes the token along. No project function is
  // given, because the stop comes during the first command, before any naming.
  Client client(
      "main", "w1:p1",
      [&](Deadline d, const std::vector<std::string>& args, std::stop_token stop) {
        return execute(d, script, args, nullptr, std::move(stop));
      },
      nullptr);

  std::stop_source source;
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    // Waits up to 5 s, 500 rounds of 10 ms, for the script to be running. The stop is requested
    // even if the file does not appear, so the call is not left waiting on it.
    for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
    // Taken before the request, so the measured time includes delivering the stop.
    stopped_at = std::chrono::steady_clock::now();
    source.request_stop();
  });
  auto s = Status(client, std::chrono::steady_clock::now() + 60s, "", source.get_token());
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  stopper.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Herdr status cancelled");
  EXPECT_LT(took, 1s);
  pid_t pid = -1;
  std::ifstream(pid_file) >> pid;
  // kill treats 0 and negative values as process groups, so the pid must be a real one before it
  // is used.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and just asks whether the process exists. A killed child that has
  // not been waited for still exists, so ESRCH also shows that it was reaped.
  EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "herdr " << pid << " still runs";
  std::filesystem::remove_all(dir);
}

// The time comes from the wall clock, not from the fake one, so it is bracketed by two readings.
// Comparing whole seconds is enough, as the three readings follow one another.
TEST_F(StatusTest, ObservedAtIsNow) {
  SetAgents({});
  base::Timestamp before = base::WallNow();
  auto s = Run();
  base::Timestamp after = base::WallNow();
  ASSERT_TRUE(s);
  EXPECT_GE(s->observed_at.seconds, before.seconds);
  EXPECT_LE(s->observed_at.seconds, after.seconds);
  EXPECT_EQ(s->note, kStatusNote);
}

TEST(EncodeStatusTest, AgentAndStatusInDeclaredOrder) {
  // The brackets in the name check the escaping, and the unnamed agent below checks that an empty
  // name drops its key while the other empty strings stay.
  Agent named{"agent-x", "w<1>", "claude", "api", "blocked", true};
  EXPECT_EQ(EncodeAgent(named),
            R"({"id":"agent-x","name":"w\u003c1\u003e","kind":"claude","project":"api",)"
            R"("status":"blocked","needs_attention":true})");
  Agent unnamed{"", "", "", "", "unknown", false};
  EXPECT_EQ(EncodeAgent(unnamed),
            R"({"id":"","kind":"","project":"","status":"unknown","needs_attention":false})");

  StatusReport empty;
  empty.observed_at = {1765807200, 120000000};
  auto s = EncodeStatus(empty);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, std::string(R"({"observed_at":"2025-12-15T14:00:00.12Z","agents":[],"note":")") +
                    kStatusNote + "\"}");

  // A time Go's encoder cannot write fails the whole record, in its words.
  StatusReport far;
  // One second after 9999-12-31T23:59:59, the last instant that can be written.
  far.observed_at = {253402300800, 0};
  auto refused = EncodeStatus(far);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year "
            "outside of range [0,9999]");
}

}  // namespace
}  // namespace herdr
