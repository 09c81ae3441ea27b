/*
 * Feeds raw request lines through the decoder and the dispatcher, and compares the recorded output
 * with the exact reply text. One test walks a table of methods and ids, the other checks the tool
 * list both as built and as sent. Each request gets its own recorder, runner and ToolCalls, so no
 * line or call carries over to the next. The comparisons are byte for byte, so member order,
 * escapes and number spelling all count.
 */
#include "mcp/handle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mcp/recorder.h"
#include "rpc/records.h"

namespace mcp {
namespace {

// The "tools/list" result, byte for byte.
const char kToolList[] =
    R"({"tools":[{"description":"Returns a short greeting to verify that the Tovrik MCP server is)"
    R"( reachable.","inputSchema":{"properties":{"name":{"description":"Name to greet","type":"st)"
    R"(ring"}},"type":"object"},"name":"tovrik_ping"},{"description":"Searches the web for a quer)"
    R"(y and returns result titles, links, and snippets. If a URL is provided, searches that page)"
    R"( and can optionally follow links from it.","inputSchema":{"properties":{"follow_links":{"d)"
    R"(escription":"When url is provided, also search pages linked from that page","type":"boolea)"
    R"(n"},"max_pages":{"description":"Maximum pages to fetch when following links, from 1 to 12")"
    R"(,"type":"number"},"max_results":{"description":"Maximum number of results to return, from )"
    R"(1 to 10","type":"number"},"query":{"description":"Search query or term to search for on th)"
    R"(e page","type":"string"},"same_host_only":{"description":"Only follow links on the same ho)"
    R"(st as the starting URL, default true","type":"boolean"},"url":{"description":"Optional HTT)"
    R"(P or HTTPS URL to open and search within","type":"string"}},"required":["query"],"type":"o)"
    R"(bject"},"name":"web_search"},{"description":"Who needs me? List existing Herdr agents, the)"
    R"(ir projects, observed lifecycle states and attention needs. Optional exact project, agent )"
    R"(name or ID filter. Idle/done is not proof of task completion. No transcripts are read.","i)"
    R"(nputSchema":{"additionalProperties":false,"properties":{"query":{"description":"Optional e)"
    R"(xact project name, agent name or opaque ID from a recent status result","type":"string"}},)"
    R"("type":"object"},"name":"dev_agents_status"},{"description":"Tell an existing Herdr agent )"
    R"(something. First discover it with dev_agents_status; prefer its opaque ID. Exact unique pr)"
    R"(oject/name matches are accepted; ambiguous, busy, blocked, unknown and self targets are re)"
    R"(jected. Submission does not prove acknowledgement or completion. For ticket requests ask t)"
    R"(he recipient to use its ticket-workflow skill.","inputSchema":{"additionalProperties":fals)"
    R"(e,"properties":{"message":{"description":"The user's message or task for the existing agen)"
    R"(t; never an answer to a terminal approval dialog","maxLength":8000,"type":"string"},"targe)"
    R"(t":{"description":"Opaque ID from dev_agents_status, or an exact unique agent/project name)"
    R"(","type":"string"}},"required":["target","message"],"type":"object"},"name":"dev_agent_mes)"
    R"(sage"}]})";

// Decodes with the same settings as the server's read loop. Literal numbers matter here: they let
// the id 7.0 come back as 7.0 and not as 7. A line that fails to decode marks the test as failed
// and yields an empty request, so the remaining rows still run; ASSERT_TRUE would not compile in a
// function that returns a value.
rpc::Request Decode(std::string_view line) {
  auto r = rpc::DecodeRequest(line, json::Numbers::Literal, true);
  EXPECT_TRUE(r.has_value()) << line;
  return r.value_or(rpc::Request{});
}

// One row of the table: a label for failure messages, the request line as a client would send it,
// and the whole expected reply without its line feed.
struct Case {
  const char* name;
  const char* line;
  const char* reply;  // nullptr: no reply at all
};

TEST(HandleTest, MethodTable) {
  // Some rows hold for reasons that are easy to miss. The "initialize" replies spell out the
  // version, so a new TOVRIK_VERSION means editing both of them. The line "null" has to decode
  // without error and then match no branch. The cancelled method appears twice: without an id it
  // goes to ToolCalls and yields no line, with id 5 it gets -32601.
  const Case cases[] = {
      {"initialize ignores the asked version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{"x":1}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tovrik-mcp","version":"0.3.0"}}})"},
      {"initialize without id",
       R"({"method":"initialize"})",
       R"({"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tovrik-mcp","version":"0.3.0"}}})"},
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"ping id 7.0", R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":7.0,"result":{}})"},
      {"ping id string", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {"ping id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","result":{}})"},
      {"ping jsonrpc 1.0", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ping without jsonrpc", R"({"id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {"initialized with id", R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", nullptr},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", nullptr},
      {"unknown with id", R"({"jsonrpc":"2.0","id":5,"method":"notifications/cancelled"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Unknown method: notifications/cancelled"}})"},
      {"method is case-sensitive", R"({"id":2,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Unknown method: Ping"}})"},
      {"empty method with id", R"({"id":2})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Unknown method: "}})"},
      {"null request", "null", nullptr},
      {"method text escaped", R"({"id":2,"method":"<x>"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Unknown method: \u003cx\u003e"}})"},
      {"tools/call goes to the tool", R"({"id":4,"method":"tools/call","params":{"name":"tovrik_ping"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":"Hello Tovrik, this comes from Dorvantel MCP.","type":"text"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LineRecorder out;
    // The check below follows handle without any wait, so the "tools/call" row relies on this
    // runner having finished the tool by the time handle returns. It serves as both lanes.
    testkit::InlineRunner runner;
    // Declared after the recorder and the runner it is built from, so it is destroyed before them.
    ToolCalls calls(out, CallLanes{runner, runner});
    handle(out, Decode(c.line), calls);
    // A null reply becomes an empty list, so a row fails on an unexpected line as well as on a
    // missing or different one.
    EXPECT_EQ(out.Lines(), c.reply ? std::vector<std::string>{c.reply} : std::vector<std::string>{});
  }
}

TEST(HandleTest, ToolListIsTheCatalogue) {
  // Any change to a tool's name, description or schema has to be made in kToolList too.
  EXPECT_EQ(ToolListResult(), kToolList);
  // The first line carries a cursor, which must change nothing, and the second has no id. The
  // second pass also gets the text that handle kept from the first, so a reply that altered it
  // would show here.
  for (const char* line : {R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"cursor":"x"}})",
                           R"({"method":"tools/list"})"}) {
    SCOPED_TRACE(line);
    testkit::LineRecorder out;
    testkit::InlineRunner runner;
    ToolCalls calls(out, CallLanes{runner, runner});
    handle(out, Decode(line), calls);
    rpc::Request r = Decode(line);
    // For the first line this gives ,"id":9 and for the second nothing, so the expected reply then
    // runs straight from "jsonrpc" to "result".
    std::string id = r.id ? ",\"id\":" + json::Encode(*r.id) : "";
    EXPECT_EQ(out.Lines(), std::vector<std::string>{"{\"jsonrpc\":\"2.0\"" + id + ",\"result\":" +
                                                    kToolList + "}"});
  }
}

}  // namespace
}  // namespace mcp
