/*
 * Checks the decoding and encoding of Herdr records on literal JSON, without running Herdr. The
 * envelope tests cover key matching, nulls, duplicates and type faults; the others pin the exact
 * text of timestamps and of encoded records. Expected strings are compared byte for byte, so a
 * change in key order or escaping fails here.
 */
#include "herdr/records.h"

#include <gtest/gtest.h>

namespace herdr {
namespace {

// NAME and Source reach their fields by folding, extra and more are skipped whatever they hold,
// and the nulls of the second record leave its defaults in place.
TEST(EnvelopeTest, ReadsAgentRecordsGoStyle) {
  auto env = parseEnvelope(
      R"({"result":{"type":"agent_list","agents":[
          {"agent":"claude","NAME":"w","agent_name":"an","agent_status":"idle","cwd":"/a",
           "pane_id":"w1:p2","terminal_id":"t","interactive_ready":false,"launch_pending":true,
           "agent_session":{"kind":"k","Source":"s","value":"v"},"extra":{"deep":[1,2]}},
          {"name":null,"interactive_ready":null,"agent_session":null}
        ]},"error":null,"more":1})",
      Want::Agents);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Type, "agent_list");
  EXPECT_FALSE(env->HasError);
  ASSERT_TRUE(env->Agents);
  ASSERT_EQ(env->Agents->size(), 2u);
  const rawAgent& a = (*env->Agents)[0];
  EXPECT_EQ(a.Kind, "claude");
  EXPECT_EQ(a.Name, "w");
  EXPECT_EQ(a.AgentName, "an");
  EXPECT_EQ(a.State, "idle");
  EXPECT_EQ(a.CWD, "/a");
  EXPECT_EQ(a.Pane, "w1:p2");
  EXPECT_EQ(a.Terminal, "t");
  // Compared as an optional, because a false that Herdr sent must stay distinct from a missing
  // value.
  EXPECT_EQ(a.Ready, std::optional<bool>(false));
  EXPECT_TRUE(a.Launching);
  EXPECT_EQ(a.identity.Kind, "k");
  EXPECT_EQ(a.identity.Source, "s");
  EXPECT_EQ(a.identity.Value, "v");
  const rawAgent& b = (*env->Agents)[1];
  EXPECT_EQ(b.Name, "");
  EXPECT_FALSE(b.Ready.has_value());
  EXPECT_FALSE(b.Launching);
}

// An exact match decides which field a key goes to, not which value survives. TYPE, type and Type
// all land in the same field, and so do agent and AGENT, so the order in the text settles the
// outcome.
TEST(EnvelopeTest, ExactKeyBeatsAFoldedOneAndTheLastDuplicateWins) {
  auto env = parseEnvelope(R"({"result":{"TYPE":"a","type":"b","Type":"c"}})", Want::None);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, "c");  // each key in turn selects the field; the last stands
  auto exact = parseEnvelope(R"({"result":{"agent":{"agent":"x","AGENT":"y"}}})", Want::Agent);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Agent.Kind, "y");
}

// The cases split into output that is not one JSON value and members of the wrong type. The same
// agents object appears twice with different wants: it fails when agents are wanted and is ignored
// when they are not.
TEST(EnvelopeTest, Failures) {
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
    // Success alone is compared, since syntax errors carry the parser's text and type faults the
    // decoder's.
    EXPECT_EQ(parseEnvelope(c.text, c.want).has_value(), c.parses);
  }
}

TEST(EnvelopeTest, ErrorPresenceAndCode) {
  auto e = parseEnvelope(R"({"error":{"code":"agent_not_ready","message":"m"}})", Want::None);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->HasError);
  EXPECT_EQ(e->ErrorCode, "agent_not_ready");
  auto empty = parseEnvelope(R"({"error":{}})", Want::None);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->HasError);
  // A null list must come back as none, not as an empty vector, so that callers can tell the two
  // apart.
  auto null_agents = parseEnvelope(R"({"result":{"type":"agent_list","agents":null}})", Want::Agents);
  ASSERT_TRUE(null_agents);
  EXPECT_FALSE(null_agents->Agents.has_value());
}

// 951782400 is a leap day in a century year divisible by 400, -1 needs the borrow of a day, and
// the last two rows are the final and first seconds that are accepted. The 1000 ns row shows
// leading zeros surviving the trim.
TEST(TimestampTest, RFC3339WithTrimmedFraction) {
  struct Case {
    Timestamp t;
    const char* want;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1765807200, 0}, "2025-12-15T14:00:00Z"},
      {{1765807200, 500000000}, "2025-12-15T14:00:00.5Z"},
      {{1765807200, 123456789}, "2025-12-15T14:00:00.123456789Z"},
      {{1765807200, 1000}, "2025-12-15T14:00:00.000001Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = FormatRFC3339(c.t);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // One second beyond either end moves the year to 10000 or -1.
  for (Timestamp out_of_range : {Timestamp{253402300800, 0}, Timestamp{-62167219201, 0}}) {
    auto got = FormatRFC3339(out_of_range);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year "
              "outside of range [0,9999]");
  }
}

TEST(EncodeTest, RecordsInDeclaredOrder) {
  Agent named{"agent-x", "w<1>", "claude", "api", "blocked", true};
  EXPECT_EQ(EncodeAgent(named),
            R"({"id":"agent-x","name":"w\u003c1\u003e","kind":"claude","project":"api",)"
            R"("status":"blocked","needs_attention":true})");
  // With all the strings but status empty, the name key alone disappears.
  Agent unnamed{"", "", "", "", "unknown", false};
  EXPECT_EQ(EncodeAgent(unnamed),
            R"({"id":"","kind":"","project":"","status":"unknown","needs_attention":false})");

  // The note is left unset, so the default from the header has to show up, and the empty agent
  // list must be written as [].
  Status empty;
  empty.observed_at = {1765807200, 120000000};
  auto s = EncodeStatus(empty);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, std::string(R"({"observed_at":"2025-12-15T14:00:00.12Z","agents":[],"note":")") +
                    kStatusNote + "\"}");

  Receipt r{"agent-1", "api", "submitted", "not_observed", "unknown", "n & m"};
  EXPECT_EQ(EncodeReceipt(r),
            R"({"agent_id":"agent-1","project":"api","delivery":"submitted",)"
            R"("acknowledgement":"not_observed","task_completion":"unknown","note":"n \u0026 m"})");
}

}  // namespace
}  // namespace herdr
