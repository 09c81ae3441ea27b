#include <gtest/gtest.h>

#include <thread>

#include "herdr/client.h"
#include "herdr/fake_herdr_for_test.h"

namespace herdr {
namespace {

using namespace std::chrono_literals;
using testing::AgentListJSON;
using testing::FakeAgent;
using testing::FakeHerdr;

Deadline Far() { return std::chrono::steady_clock::now() + 60s; }

// A session "main" whose agents the test sets, and a project function that
// names a directory by its last element and counts its calls.
class StatusTest : public ::testing::Test {
 protected:
  StatusTest() { fake_.Ok("status --json", testing::StatusJSON("main")); }

  Client MakeClient() {
    return Client("main", "w1:p1", fake_.Runner(), [this](Deadline, const std::string& cwd) {
      ++project_calls_[cwd];
      return cwd.empty() ? std::string() : cwd.substr(cwd.rfind('/') + 1);
    });
  }
  void SetAgents(const std::vector<FakeAgent>& agents) {
    fake_.Ok("agent list", AgentListJSON(agents));
  }
  base::Result<herdr::Status> Run(const std::string& query = "") {
    return MakeClient().Status(Far(), query);
  }
  std::vector<std::string> Names(const herdr::Status& s) {
    std::vector<std::string> out;
    for (const Agent& a : s.agents) out.push_back(a.name);
    return out;
  }

  FakeHerdr fake_;
  std::map<std::string, int> project_calls_;
};

TEST_F(StatusTest, EmptyListIsAnEmptyArray) {
  SetAgents({});
  auto s = Run();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->agents.empty());
  auto text = EncodeStatus(*s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"agents\":[]"), std::string::npos) << *text;
  EXPECT_EQ(text->find("null"), std::string::npos);
}

TEST_F(StatusTest, ListFailures) {
  const std::string kUnreadable = "cannot read Herdr agent metadata; check the bound session";
  std::vector<FakeAgent> many(129);
  std::vector<FakeAgent> max(128);
  struct Case {
    const char* name;
    std::vector<RunResult> list;
    std::string error;  // "" for success
  } cases[] = {
      {"128 agents", {testing::Ok(AgentListJSON(max))}, ""},
      {"129 agents", {testing::Ok(AgentListJSON(many))}, "too many agents in the bound Herdr session"},
      {"agents absent", {testing::Ok(R"({"result":{"type":"agent_list"}})")}, kUnreadable},
      {"agents null", {testing::Ok(R"({"result":{"type":"agent_list","agents":null}})")}, kUnreadable},
      {"another type", {testing::Ok(R"({"result":{"type":"agent_info","agents":[]}})")}, kUnreadable},
      {"error present", {testing::Ok(R"({"result":{"type":"agent_list","agents":[]},"error":{}})")},
       kUnreadable},
      {"error null", {testing::Ok(R"({"result":{"type":"agent_list","agents":[]},"error":null})")}, ""},
      {"failed run", {testing::Failed(R"({"result":{"type":"agent_list","agents":[]}})")}, kUnreadable},
      {"not JSON", {testing::Ok("agents: none")}, kUnreadable},
      {"wrong member type", {testing::Ok(R"({"result":{"type":"agent_list","agents":[{"cwd":7}]}})")},
       kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.On("agent list", c.list);
    auto s = Run();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST_F(StatusTest, IncompatibleHerdrStopsBeforeTheList) {
  fake_.On("status --json", {testing::Failed()});
  SetAgents({FakeAgent{}});
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "Herdr is unavailable or incompatible; check herdr status in the bound session");
  EXPECT_EQ(fake_.Count("agent list"), 0u);
}

TEST_F(StatusTest, PublicRecords) {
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
    EXPECT_EQ(EncodeAgent(s->agents[0]), EncodeAgent(c.want));
  }
}

// The ID hashes the exact JSON text of the identity fields, so it is stable
// across processes and differs between sessions. The expected values were
// computed independently of this code.
TEST(IDTest, KnownDigests) {
  rawAgent raw;
  raw.Pane = "w1:p2";
  raw.Terminal = "t2";
  raw.Kind = "claude";
  raw.identity = {"claude", "hook", "s-2"};
  Client main("main", "w1:p1", nullptr, nullptr);
  Client other("other", "w1:p1", nullptr, nullptr);
  EXPECT_EQ(main.id(raw), "agent-20c4d3db76cf8eb721403b8e");
  EXPECT_EQ(other.id(raw), "agent-d6be550737d13b3b9e6c4441");

  rawAgent odd;
  odd.Pane = "w1:p2";
  odd.Terminal = "t2";
  odd.identity = {"k", "", "a<b>&\xe2\x80\xa8\x01\"\\\x08\x0c\x7f\xff\xc3\xa9"};
  EXPECT_EQ(main.id(odd), "agent-6fec616ff5afe44d11dd9eab");
  EXPECT_EQ(main.id(odd).size(), 30u);
}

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
  Agent sigma{"", "\u03c3", "", "", "idle", false};
  EXPECT_TRUE(matches(sigma, "\u03a3"));
  EXPECT_TRUE(matches(sigma, "\u03c2"));
}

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
  EXPECT_EQ(fake_.calls().size(), 2u);
}

TEST_F(StatusTest, TimesOutWhenTheDeadlinePassesWhileNamingProjects) {
  SetAgents({FakeAgent{}});
  Client client("main", "w1:p1", fake_.Runner(), [](Deadline, const std::string&) {
    std::this_thread::sleep_for(150ms);
    return std::string("api");
  });
  auto s = client.Status(std::chrono::steady_clock::now() + 100ms, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Herdr status timed out; request a fresh status");
}

TEST_F(StatusTest, ObservedAtIsNow) {
  SetAgents({});
  Timestamp before = Now();
  auto s = Run();
  Timestamp after = Now();
  ASSERT_TRUE(s);
  EXPECT_GE(s->observed_at.seconds, before.seconds);
  EXPECT_LE(s->observed_at.seconds, after.seconds);
  EXPECT_EQ(s->note, kStatusNote);
}

}  // namespace
}  // namespace herdr
