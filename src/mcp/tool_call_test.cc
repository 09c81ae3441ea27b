#include "mcp/tool_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mcp/recorder.h"

namespace mcp {
namespace {

using testkit::HeldRunner;
using testkit::LineRecorder;

struct Case {
  const char* name;
  const char* params;  // raw params text; "" when absent
  const char* reply;   // the whole line, with id 1
};

constexpr const char kRetired[] =
    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"This ticket tool has been retired. Use dev_agents_status and dev_agent_message to ask an existing agent to use its ticket-workflow skill."}})";
constexpr const char kInvalid[] =
    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid tool call parameters"}})";
constexpr const char kHelloTovrik[] =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Hello Tovrik, this comes from Dorvantel MCP.","type":"text"}]}})";

TEST(ToolCallTest, AnswersEachCallOnce) {
  const Case cases[] = {
      {"ping without arguments", R"({"name":"tovrik_ping"})", kHelloTovrik},
      {"ping with null arguments", R"({"name":"tovrik_ping","arguments":null})", kHelloTovrik},
      {"ping with empty name", R"({"name":"tovrik_ping","arguments":{"name":""}})", kHelloTovrik},
      {"ping with numeric name", R"({"name":"tovrik_ping","arguments":{"name":3}})", kHelloTovrik},
      {"ping with other arguments", R"({"name":"tovrik_ping","arguments":{"Name":"x","y":1}})", kHelloTovrik},
      {"ping with a name kept as given", R"({"name":"tovrik_ping","arguments":{"name":"  Ada <3 "}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Hello   Ada \u003c3 , this comes from Dorvantel MCP.","type":"text"}]}})"},
      {"ping last duplicate wins", R"({"name":"tovrik_ping","arguments":{"name":"a","name":"b"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Hello b, this comes from Dorvantel MCP.","type":"text"}]}})"},
      {"name key in other case", R"({"NAME":"tovrik_ping"})", kHelloTovrik},
      {"absent params", "", kInvalid},
      {"params not an object", "[1]", kInvalid},
      {"params a string", R"("tovrik_ping")", kInvalid},
      {"numeric name", R"({"name":5})", kInvalid},
      {"arguments a string", R"({"name":"tovrik_ping","arguments":"x"})", kInvalid},
      {"params null", "null",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: "}})"},
      {"empty name", R"({"name":""})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: "}})"},
      {"unknown tool", R"({"name":"Tovrik_Ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: Tovrik_Ping"}})"},
      {"retired resolve", R"({"name":"dev_project_resolve"})", kRetired},
      {"retired teams", R"({"name":"dev_linear_list_teams","arguments":{}})", kRetired},
      {"retired start", R"({"name":"dev_linear_start_ticket","arguments":{"x":1}})", kRetired},
      {"retired finish", R"({"name":"dev_linear_finish_ticket"})", kRetired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineRecorder out;
    handleToolCall(out, json::Value::NumberLiteral("1"), c.params);
    EXPECT_EQ(out.Lines(), std::vector<std::string>{c.reply});
  }
}

TEST(ToolCallTest, CallWithoutIdIsAnsweredWithoutId) {
  LineRecorder out;
  handleToolCall(out, std::nullopt, R"({"name":"tovrik_ping","arguments":{"name":"x"}})");
  EXPECT_EQ(out.Lines(), std::vector<std::string>{
                             R"({"jsonrpc":"2.0","result":{"content":[{"text":"Hello x, this comes from Dorvantel MCP.","type":"text"}]}})"});
}

// The search and agent tools answer through their own modules; here only
// that each call gets exactly one reply carrying its id.
TEST(ToolCallTest, OtherToolsAnswerOnce) {
  for (const char* params : {R"({"name":"web_search","arguments":{"query":""}})",
                             R"({"name":"dev_agents_status","arguments":{"query":5}})",
                             R"({"name":"dev_agent_message","arguments":{"target":"x"}})"}) {
    SCOPED_TRACE(params);
    LineRecorder out;
    handleToolCall(out, json::Value::String("q"), params);
    std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","id":"q",)")) << lines[0];
  }
}

// The greeting, retired and unknown tools and undecodable params are
// answered on the reader; web_search goes to its own lane, the agent tools to
// the other.
TEST(ToolCallTest, EachCallIsAnsweredAtOnceOrGoesToItsLane) {
  struct Quick {
    const char* params;
    bool answered;
    int lane;  // 0: none, 1: general, 2: search
  };
  const Quick cases[] = {
      {R"({"name":"tovrik_ping"})", true, 0},
      {R"({"name":"nope"})", true, 0},
      {R"({"name":"dev_linear_list_teams"})", true, 0},
      {"", true, 0},
      {R"({"name":"web_search","arguments":{"query":"x"}})", false, 2},
      {R"({"name":"dev_agents_status"})", false, 1},
      {R"({"name":"dev_agent_message"})", false, 1},
  };
  for (const Quick& c : cases) {
    SCOPED_TRACE(c.params);
    LineRecorder out;
    HeldRunner general, search;
    ToolCalls calls(out, CallLanes{general, search});
    calls.Start(out, json::Value::NumberLiteral("1"), c.params);
    EXPECT_EQ(out.Lines().size(), c.answered ? 1u : 0u);
    EXPECT_EQ(general.held(), c.lane == 1 ? 1u : 0u);
    EXPECT_EQ(search.held(), c.lane == 2 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace mcp
