/*
 * Runs ParseEnvelope on literal JSON texts and checks the decoded fields, or just whether the text
 * parses. The cases cover key matching, duplicates, nulls, wrong types and the effect of `want`;
 * ParseCompatibility is not exercised here.
 */
#include "herdr/output.h"

#include <gtest/gtest.h>

namespace herdr {
namespace {

// The first record fills every field, two of them through keys in another case (NAME, Source), and
// carries an unknown nested member that must be skipped. The second holds nulls, which must leave
// the defaults in place.
TEST(EnvelopeTest, ReadsAgentRecordsGoStyle) {
  auto env = ParseEnvelope(
      R"({"result":{"type":"agent_list","agents":[
          {"agent":"claude","NAME":"w","agent_name":"an","agent_status":"idle","cwd":"/a",
           "pane_id":"w1:p2","terminal_id":"t","interactive_ready":false,"launch_pending":true,
           "agent_session":{"kind":"k","Source":"s","value":"v"},"extra":{"deep":[1,2]}},
          {"name":null,"interactive_ready":null,"agent_session":null}
        ]},"error":null,"more":1})",
      Want::Agents);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->type, "agent_list");
  EXPECT_FALSE(env->has_error);
  ASSERT_TRUE(env->agents);
  ASSERT_EQ(env->agents->size(), 2u);
  const RawAgent& a = (*env->agents)[0];
  EXPECT_EQ(a.Kind, "claude");
  EXPECT_EQ(a.Name, "w");
  EXPECT_EQ(a.AgentName, "an");
  EXPECT_EQ(a.State, "idle");
  EXPECT_EQ(a.CWD, "/a");
  EXPECT_EQ(a.Pane, "w1:p2");
  EXPECT_EQ(a.Terminal, "t");
  // Compared with an engaged false, since a plain falsy check would also accept none, the value
  // expected of the second record.
  EXPECT_EQ(a.Ready, std::optional<bool>(false));
  EXPECT_TRUE(a.Launching);
  EXPECT_EQ(a.Identity.Kind, "k");
  EXPECT_EQ(a.Identity.Source, "s");
  EXPECT_EQ(a.Identity.Value, "v");
  const RawAgent& b = (*env->agents)[1];
  EXPECT_EQ(b.Name, "");
  EXPECT_FALSE(b.Ready.has_value());
  EXPECT_FALSE(b.Launching);
}

TEST(EnvelopeTest, ExactKeyBeatsAFoldedOneAndTheLastDuplicateWins) {
  auto env = ParseEnvelope(R"({"result":{"TYPE":"a","type":"b","Type":"c"}})", Want::None);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->type, "c");  // each key in turn selects the field; the last stands
  // The outer `agent` picks the record and the inner one fills its Kind. The folded AGENT comes
  // later, so y replaces x even though the first key matched exactly.
  auto exact = ParseEnvelope(R"({"result":{"agent":{"agent":"x","AGENT":"y"}}})", Want::Agent);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->agent.Kind, "y");
}

TEST(EnvelopeTest, Failures) {
  // The two rows with `agents` as an object use the same text and differ only in `want`, which
  // shows that an unwanted member is not type-checked. The row with "no" shows that a string is
  // not converted to a bool.
  struct Case {
    const char* name;
    const char* text;
    Want want;
    bool parses;
  } cases[] = {
      {"empty output", "", Want::None, false},
      {"not JSON", "agent list", Want::None, false},
      {"two values", "{} {}", Want::None, false},
      {"top-level null", "null", Want::None, true},
      {"top-level list", "[]", Want::None, false},
      {"type a number", R"({"result":{"type":1}})", Want::None, false},
      {"result a string", R"({"result":"x"})", Want::None, false},
      {"error a string", R"({"error":"bad"})", Want::None, false},
      {"agents an object", R"({"result":{"agents":{}}})", Want::Agents, false},
      {"agents ignored when not wanted", R"({"result":{"agents":{}}})", Want::Agent, true},
      {"agent string field a number", R"({"result":{"agent":{"cwd":1}}})", Want::Agent, false},
      {"launch_pending a string", R"({"result":{"agent":{"launch_pending":"no"}}})", Want::Agent,
       false},
      {"argv with a number", R"({"result":{"process_info":{"foreground_processes":[{"argv":[1]}]}}})",
       Want::ProcessInfo, false},
      {"pane a list", R"({"result":{"pane":[]}})", Want::Pane, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only success or failure is compared, so the wording of the error messages can change without
    // breaking this test.
    EXPECT_EQ(ParseEnvelope(c.text, c.want).has_value(), c.parses);
  }
}

TEST(EnvelopeTest, ErrorPresenceAndCode) {
  auto e = ParseEnvelope(R"({"error":{"code":"agent_not_ready","message":"m"}})", Want::None);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->has_error);
  EXPECT_EQ(e->error_code, "agent_not_ready");
  auto empty = ParseEnvelope(R"({"error":{}})", Want::None);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->has_error);
  // A null list must stay none rather than become an empty vector, so callers have to test
  // `agents` before dereferencing it.
  auto null_agents = ParseEnvelope(R"({"result":{"type":"agent_list","agents":null}})", Want::Agents);
  ASSERT_TRUE(null_agents);
  EXPECT_FALSE(null_agents->agents.has_value());
}

}  // namespace
}  // namespace herdr
