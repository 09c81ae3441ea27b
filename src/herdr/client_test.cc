/*
 * Tests the session and pane patterns, the binding of a Client to its environment, and the
 * Client's command, compatible and snapshot. The pattern and reply tests walk tables of accepted
 * and refused inputs, with the row's text or name traced on failure. EnvTest changes the real
 * process environment and puts it back after each test, with a stub herdr on PATH. The Client
 * tests pass in a fake runner, so their results come from scripted replies and not from an
 * installed Herdr.
 */
#include "herdr/client.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/herdr/fake_herdr.h"

namespace herdr {
namespace {

using namespace std::chrono_literals;
using testkit::AgentListJSON;
using testkit::FakeAgent;
using testkit::FakeHerdr;

// A minute ahead on the real steady clock, far enough that the deadline should not decide a result
// in these tests.
Deadline Far() { return std::chrono::steady_clock::now() + 60s; }
// It takes no stop token, so it goes through the Stoppable constructor that wraps a function and
// drops the token.
std::string NoProject(Deadline, const std::string&) { return ""; }

TEST(PatternTest, SessionNames) {
  // The rows sit on both sides of each rule: 128 bytes pass and 129 fail, and "_" is fine inside a
  // name but not in front. The trailing newline is there because some regex engines let "$" match
  // before one, and the accented letter because only ASCII letters count.
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"main", true},          {"a", true},          {"0_a.b-c", true},
      {std::string(128, 'a'), true},                 {std::string(129, 'a'), false},
      {"", false},             {".a", false},        {"_a", false},
      {"-a", false},           {"a b", false},       {"a/b", false},
      {"main\n", false},       {"caf\u00e9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(ValidSession(c.s), c.ok);
  }
}

TEST(PatternTest, PaneIDs) {
  // Zero is a valid number on both sides of the colon. The refused rows each break one part of the
  // pattern: a letter's case, a missing number or colon, or an extra character at either end.
  struct Case {
    const char* s;
    bool ok;
  } cases[] = {
      {"w3:p12", true}, {"w0:p0", true},    {"w3:p", false},    {"W3:p12", false},
      {"w3:p12 ", false}, {" w3:p12", false}, {"w:p1", false},  {"w3p12", false},
      {"w3:P12", false}, {"w3:p12\n", false}, {"w3:p1x", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(ValidPane(c.s), c.ok);
  }
}

// The environment variables this test changes, restored afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old values must be read before anything below changes them. An unset variable is kept as
    // nullopt, apart from an empty one, so that TearDown can unset it again.
    for (const char* name : {"HERDR_ENV", "HERDR_SESSION", "HERDR_PANE_ID", "PATH"}) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/herdr_env_XXXXXX";
    bin_ = mkdtemp(tmpl);
    // The stub only has to be found as an executable; the tests bind a client but send no command
    // through it.
    std::ofstream(bin_ + "/herdr") << "#!/bin/sh\n";
    std::filesystem::permissions(bin_ + "/herdr", std::filesystem::perms::owner_all);
    // PATH holds this one directory, so a herdr installed on the machine cannot be found in place
    // of the stub.
    setenv("PATH", bin_.c_str(), 1);
    SetPaneEnv();
  }
  // A complete, valid binding. It is separate from SetUp so that a table test can return to it
  // before each row.
  static void SetPaneEnv() {
    setenv("HERDR_ENV", "1", 1);
    setenv("HERDR_SESSION", "main", 1);
    setenv("HERDR_PANE_ID", "w1:p1", 1);
  }
  void TearDown() override {
    for (auto& [name, v] : saved_) {
      // A variable that was unset before the test has to be removed, since setting it to "" would
      // leave it present.
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::filesystem::remove_all(bin_);
  }
  std::string bin_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What NewFromEnvironment does with the binding it was given; the tests read
// the environment as it is now, the program reads it once (ProcessBinding).
base::Result<Client> BindNow() { return NewFromBinding(CurrentBinding()); }

TEST_F(EnvTest, BindsToTheInheritedPane) {
  auto c = BindNow();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->session(), "main");
  EXPECT_EQ(c->selfPane(), "w1:p1");
}

TEST_F(EnvTest, RefusesAMissingOrMalformedEnvironment) {
  const std::string kNotInPane =
      "start Tovrik MCP inside an existing Herdr pane with its inherited session environment";
  // Each row spoils one variable and leaves the other two set. That matters because an ancestor's
  // environment is considered only when none of the three is set, so a bad value must lead to a
  // refusal and not to a search further up.
  struct Case {
    const char* name;
    const char* var;
    const char* value;  // nullptr unsets
  } cases[] = {
      {"HERDR_ENV true", "HERDR_ENV", "true"},
      {"HERDR_ENV 01", "HERDR_ENV", "01"},
      {"HERDR_ENV blank 1", "HERDR_ENV", " 1"},
      {"HERDR_ENV unset", "HERDR_ENV", nullptr},
      {"session unset", "HERDR_SESSION", nullptr},
      {"session with a dot first", "HERDR_SESSION", ".main"},
      {"pane unset", "HERDR_PANE_ID", nullptr},
      {"pane with a blank", "HERDR_PANE_ID", "w1:p1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the change of the row before; without it the faults would add up and a later row
    // could pass for the wrong reason.
    SetPaneEnv();
    if (c.value) setenv(c.var, c.value, 1);
    else unsetenv(c.var);
    auto client = BindNow();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), kNotInPane);
  }
}

TEST_F(EnvTest, NeedsHerdrOnPath) {
  // The pane variables from SetUp are still good, so the failure can only come from the program
  // lookup.
  setenv("PATH", "/nonexistent", 1);
  auto c = BindNow();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "herdr must be installed and available on PATH");
  // A relative PATH entry does not count: the current directory must not
  // choose the program.
  std::string cwd = std::filesystem::current_path();
  // From the parent directory, the bare name of the stub's directory is a working relative path to
  // it. The stub could therefore be found if relative entries were followed, which gives the
  // refusal its meaning.
  std::filesystem::current_path(bin_ + "/..");
  setenv("PATH", std::filesystem::path(bin_).filename().c_str(), 1);
  auto relative = BindNow();
  // The directory is restored before the assertion, because a failing ASSERT returns at once and
  // would leave later tests running in the wrong place.
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "herdr must be installed and available on PATH");
}

// The program's binding is the one found first, however the environment
// changes afterwards (a parent that ends hands us to another).
TEST_F(EnvTest, ProgramKeepsTheBindingItFoundFirst) {
  // This may be empty, depending on where the tests run, so the checks below cover a bound and an
  // unbound process.
  const std::optional<Binding> first = ProcessBinding();
  // The new session must differ from the first one, or keeping the old binding could not be told
  // from reading the new. If the first is already "later", "later2" is used.
  setenv("HERDR_SESSION", first && first->session == "later" ? "later2" : "later", 1);
  // Shows that the changed environment would bind by itself, so a refusal further down comes from
  // the binding found first and not from bad variables.
  ASSERT_TRUE(CurrentBinding());
  auto c = NewFromEnvironment();
  // With the stub on PATH the lookup can succeed, so whether a client is made depends on the first
  // binding alone.
  ASSERT_EQ(c.has_value(), first.has_value());
  if (c) {
    EXPECT_EQ(c->session(), first->session);
    EXPECT_EQ(c->selfPane(), first->pane);
  } else {
    EXPECT_EQ(c.error().message(),
              "start Tovrik MCP inside an existing Herdr pane with its inherited session environment");
  }
}

TEST(ClientTest, CommandPrefixesTheBoundSession) {
  // Declared before the client because the runner writes to it by reference.
  std::vector<std::string> seen;
  Client c("main", "w1:p1",
           [&](Deadline, const std::vector<std::string>& args) {
             seen = args;
             return RunResult{"x", std::nullopt};
           },
           NoProject);
  RunResult r = c.command(Far(), {"agent", "get", "w1:p2"});
  EXPECT_EQ(r.output, "x");
  // The words must follow the session flag unchanged and in order, each as an argument of its own.
  EXPECT_EQ(seen, (std::vector<std::string>{"--session", "main", "agent", "get", "w1:p2"}));
}

TEST(ClientTest, CompatibilityCheck) {
  const std::string ok = testkit::StatusJSON("main");
  // Builds a bad record by changing the first match of one piece of the good one. Patterns ending
  // in "}}" reach the protocol at the end of the record, which is the server's, where a shorter
  // pattern would hit the client's. If the text is not found, std::string::replace throws, so a
  // row cannot quietly test the unchanged record.
  auto replace = [&](std::string from, std::string to) {
    std::string s = ok;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The accepted rows show what is tolerated: another protocol number shared by both sides, keys
  // in another case and unknown members. The others each break one condition, down to a correct
  // record from a failed run.
  struct Case {
    const char* name;
    RunResult reply;
    bool ok;
  } cases[] = {
      {"compatible", testkit::Ok(ok), true},
      {"protocol 7 both", testkit::Ok(testkit::StatusJSON("main", 7)), true},
      {"keys in other case", testkit::Ok(replace("\"running\"", "\"RUNNING\"")), true},
      {"unknown members", testkit::Ok(replace("{\"client\":", "{\"x\":[1],\"client\":")), true},
      {"protocol 0 both", testkit::Ok(testkit::StatusJSON("main", 0)), false},
      {"protocols differ", testkit::Ok(replace("\"protocol\":3}}", "\"protocol\":4}}")), false},
      {"server elsewhere", testkit::Ok(replace("\"session\":\"main\",\"protocol\":3}}",
                                                "\"session\":\"other\",\"protocol\":3}}")),
       false},
      {"client elsewhere", testkit::Ok(testkit::StatusJSON("Main")), false},
      {"not running", testkit::Ok(replace("\"running\":true", "\"running\":false")), false},
      {"not compatible", testkit::Ok(replace("\"compatible\":true", "\"compatible\":false")), false},
      {"endpoint incompatible",
       testkit::Ok(replace("\"endpoint_compatible\":true", "\"endpoint_compatible\":false")), false},
      {"running as a string", testkit::Ok(replace("\"running\":true", "\"running\":\"true\"")), false},
      {"protocol as a float", testkit::Ok(replace("\"protocol\":3}}", "\"protocol\":3.0}}")), false},
      {"server missing", testkit::Ok("{\"client\":{\"session\":\"main\",\"protocol\":3}}"), false},
      {"not JSON", testkit::Ok("herdr 1.0"), false},
      {"trailing text", testkit::Ok(ok + " x"), false},
      {"failed run with the record", testkit::Failed(ok), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row keeps scripted replies from carrying over.
    FakeHerdr fake;
    fake.On("status --json", {c.reply});
    Client client("main", "w1:p1", fake.Runner(), NoProject);
    auto r = client.compatible(Far());
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "Herdr is unavailable or incompatible; check herdr status in the bound session");
    }
  }
}

// The agent list is taken only from a compatible Herdr, whole and valid:
// an envelope of type agent_list with agents present and not null, at most
// 128 of them.
TEST(SnapshotTest, ReadsTheListOrFails) {
  const std::string kUnreadable = "cannot read Herdr agent metadata; check the bound session";
  // Default agents are enough, since only their number matters: the two lists sit on either side
  // of kMaxAgents.
  std::vector<FakeAgent> many(129);
  std::vector<FakeAgent> max(128);
  // Near pairs mark the borders: an empty list succeeds while an absent or null one fails, and an
  // "error" of null counts as no error while an empty object counts as one.
  struct Case {
    const char* name;
    RunResult list;
    std::string error;  // "" for success
    size_t agents;      // on success
  } cases[] = {
      {"128 agents", testkit::Ok(AgentListJSON(max)), "", 128},
      {"no agents", testkit::Ok(AgentListJSON({})), "", 0},
      {"129 agents", testkit::Ok(AgentListJSON(many)), "too many agents in the bound Herdr session", 0},
      {"agents absent", testkit::Ok(R"({"result":{"type":"agent_list"}})"), kUnreadable, 0},
      {"agents null", testkit::Ok(R"({"result":{"type":"agent_list","agents":null}})"), kUnreadable, 0},
      {"another type", testkit::Ok(R"({"result":{"type":"agent_info","agents":[]}})"), kUnreadable, 0},
      {"error present", testkit::Ok(R"({"result":{"type":"agent_list","agents":[]},"error":{}})"),
       kUnreadable, 0},
      {"error null", testkit::Ok(R"({"result":{"type":"agent_list","agents":[{}]},"error":null})"), "",
       1},
      {"failed run", testkit::Failed(R"({"result":{"type":"agent_list","agents":[]}})"), kUnreadable, 0},
      {"not JSON", testkit::Ok("agents: none"), kUnreadable, 0},
      {"wrong member type", testkit::Ok(R"({"result":{"type":"agent_list","agents":[{"cwd":7}]}})"),
       kUnreadable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHerdr fake;
    // The status reply is good in each row, so the list reply alone decides the result.
    fake.Ok("status --json", testkit::StatusJSON("main"));
    fake.On("agent list", {c.list});
    Client client("main", "w1:p1", fake.Runner(), NoProject);
    auto agents = client.snapshot(Far());
    // The count is compared only on success, which tells an empty list from a failure; the zeros
    // in the failing rows are not read.
    if (c.error.empty()) {
      ASSERT_TRUE(agents) << agents.error().message();
      EXPECT_EQ(agents->size(), c.agents);
    } else {
      ASSERT_FALSE(agents);
      EXPECT_EQ(agents.error().message(), c.error);
    }
  }
}

TEST(SnapshotTest, IncompatibleHerdrStopsBeforeTheList) {
  FakeHerdr fake;
  fake.On("status --json", {testkit::Failed()});
  // A good list is scripted on purpose: if snapshot went on after the failed status, it would have
  // an answer to return, and both the failure and the count of zero would break.
  fake.Ok("agent list", AgentListJSON({FakeAgent{}}));
  Client client("main", "w1:p1", fake.Runner(), NoProject);
  auto agents = client.snapshot(Far());
  ASSERT_FALSE(agents);
  EXPECT_EQ(agents.error().message(),
            "Herdr is unavailable or incompatible; check herdr status in the bound session");
  EXPECT_EQ(fake.Count("agent list"), 0u);
}

}  // namespace
}  // namespace herdr
