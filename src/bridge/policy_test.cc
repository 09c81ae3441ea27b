/*
 * Checks the policy by exact bytes in both directions: payloads go through filterInbound and child
 * lines through filterOutbound, and the results are compared as encoded text, so member order,
 * number spelling and escaping count as much as the verdict. The larger tests run tables of cases,
 * with each case's name in a SCOPED_TRACE so that a failure tells its row. Refusal builds the
 * expected error replies and Policy the object under test. A separate test measures its payloads
 * to land exactly on the forwarding limit.
 */
#include "bridge/policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace bridge {
namespace {

// The policy of a process whose HOME is /home/user.
BridgePolicy Policy(bool allow_agent_messages) {
  // The home path is passed in directly, and the tests here use no fixture that sets HOME, so
  // expected texts can name /home/user.
  return newBridgePolicy(allow_agent_messages, redact::Redactor("/home/user"));
}

TEST(BridgePolicy, VisibleTools) {
  BridgePolicy strict = Policy(false);
  BridgePolicy open = Policy(true);
  // Vectors compare element by element, so this fixes the order of the names as well as the set.
  EXPECT_EQ(strict.visibleToolNames(), (std::vector<std::string>{"tovrik_ping", "dev_agents_status"}));
  EXPECT_EQ(open.visibleToolNames(),
            (std::vector<std::string>{"tovrik_ping", "dev_agents_status", "dev_agent_message"}));
  // The near misses matter most: a capital letter, a trailing space and the empty name must all
  // fail, which rules out folding case, trimming or matching by prefix. web_search stays hidden
  // under both settings.
  struct {
    std::string name;
    bool strict, open;
  } cases[] = {
      {"tovrik_ping", true, true},         {"dev_agents_status", true, true},
      {"dev_agent_message", false, true},  {"web_search", false, false},
      {"Tovrik_ping", false, false},       {"tovrik_ping ", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strict.toolVisible(c.name), c.strict);
    EXPECT_EQ(open.toolVisible(c.name), c.open);
  }
}

TEST(BridgePolicy, BridgeErrorEncoding) {
  // Without an id the member is left out altogether; it is not written as null.
  EXPECT_EQ(rpc::EncodeResponse(bridgeError(std::nullopt, -32600, "Invalid JSON-RPC request")),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid JSON-RPC request"}})");
  // The id is a number literal, so it must come back as 7.0 and not be shortened to 7.
  EXPECT_EQ(rpc::EncodeResponse(bridgeError(json::Value::NumberLiteral("7.0"), -32602, "m")),
            R"({"jsonrpc":"2.0","id":7.0,"error":{"code":-32602,"message":"m"}})");
}

// One row of the inbound table; `forwarded` picks which alternative of the verdict is expected,
// and so how `want` is read.
struct InboundCase {
  const char* name;
  bool allow_agent_messages;
  std::string payload;
  bool forwarded;
  // The forwarded bytes, or the policy's response as sent to the endpoint.
  std::string want;
};

std::string Refusal(const std::string& id, int code, const std::string& message) {
  std::string out = R"({"jsonrpc":"2.0",)";
  if (!id.empty()) out += R"("id":)" + id + ",";
  return out + R"("error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("}})";
}

// The trailing space is part of the text: when the name is empty or absent, the whole message is
// this prefix and nothing more.
const std::string kNotAllowed = "Tool is not allowed through the XiaoZhi bridge: ";

// The checks of filterInbound in their order; the first that applies decides.
// (Nothing that passes the JSON check fails to be encoded again; the one
// "Failed to prepare" refusal a payload can reach, a copy too long for the
// child, has a test of its own below.)
TEST(BridgePolicy, FilterInbound) {
  // Numbers show which path a request took. Arguments of tools/call are held as doubles: 2.50
  // becomes 2.5, 9007199254740993 (2^53 + 1) rounds to 9007199254740992, and 1e400 does not fit,
  // so the call is refused. Params of other methods keep their literals, order and duplicates, so
  // 1.0 and 1e3 pass unchanged. Ids keep their spelling on both paths. Null params decode to an
  // empty name, so they fail at the visibility check and not as invalid parameters.
  const InboundCase cases[] = {
      // 1: not one valid JSON value
      {"not json", false, "hello", false, Refusal("", -32700, "Invalid JSON frame")},
      {"empty frame", false, "", false, Refusal("", -32700, "Invalid JSON frame")},
      {"truncated", false, R"({"jsonrpc":"2.0","id":1)", false,
       Refusal("", -32700, "Invalid JSON frame")},
      {"two values", false, R"({"jsonrpc":"2.0","id":1,"method":"ping"}{})", false,
       Refusal("", -32700, "Invalid JSON frame")},
      {"trailing text", false, R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", false,
       Refusal("", -32700, "Invalid JSON frame")},
      // 2: not a JSON-RPC 2.0 request; never an id in the reply
      {"batch", false, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", false,
       Refusal("", -32600, "Invalid JSON-RPC request")},
      {"numeric method", false, R"({"jsonrpc":"2.0","id":1,"method":5})", false,
       Refusal("", -32600, "Invalid JSON-RPC request")},
      {"numeric jsonrpc", false, R"({"jsonrpc":2.0,"id":1,"method":"ping"})", false,
       Refusal("", -32600, "Invalid JSON-RPC request")},
      {"jsonrpc 1.0", false, R"({"jsonrpc":"1.0","id":1,"method":"ping"})", false,
       Refusal("", -32600, "Invalid JSON-RPC request")},
      {"no jsonrpc", false, R"({"id":1,"method":"ping"})", false,
       Refusal("", -32600, "Invalid JSON-RPC request")},
      {"no method", false, R"({"jsonrpc":"2.0","id":1})", false,
       Refusal("", -32600, "Invalid JSON-RPC request")},
      {"empty method", false, R"({"jsonrpc":"2.0","id":1,"method":""})", false,
       Refusal("", -32600, "Invalid JSON-RPC request")},
      {"null", false, "null", false, Refusal("", -32600, "Invalid JSON-RPC request")},
      {"text", false, R"("tools/list")", false, Refusal("", -32600, "Invalid JSON-RPC request")},
      // 4 and 5: tools/list needs an id
      {"tools/list without id", false, R"({"jsonrpc":"2.0","method":"tools/list"})", false,
       Refusal("", -32600, "tools/list requires a request ID")},
      {"tools/list with null id", false, R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})",
       false, Refusal("", -32600, "tools/list requires a request ID")},
      {"tools/list", false, R"({"method":"tools/list","id":1,"jsonrpc":"2.0","extra":true})", true,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {"tools/list with params", false,
       R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{ "cursor" : "c" }})", true,
       R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{"cursor":"c"}})"},
      // 6: params that are no tools/call parameters
      {"tools/call without params", false, R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})",
       false, Refusal("7", -32602, "Invalid tool call parameters")},
      {"params a list", false, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":[1]})",
       false, Refusal("7", -32602, "Invalid tool call parameters")},
      {"params a text", false,
       R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":"tovrik_ping"})", false,
       Refusal(R"("x")", -32602, "Invalid tool call parameters")},
      {"numeric name", false,
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":5}})", false,
       Refusal("7", -32602, "Invalid tool call parameters")},
      {"arguments a list", false,
       R"({"jsonrpc":"2.0","id":7.0,"method":"tools/call","params":{"name":"tovrik_ping","arguments":[]}})",
       false, Refusal("7.0", -32602, "Invalid tool call parameters")},
      {"argument number beyond double range", false,
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"n":1e400}}})",
       false, Refusal("7", -32602, "Invalid tool call parameters")},
      // 7: tools the bridge does not expose
      {"web_search", false,
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"web_search","arguments":{"query":"weather"}}})",
       false, Refusal("3", -32602, kNotAllowed + "web_search")},
      {"web_search even when messages are allowed", true,
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"web_search"}})", false,
       Refusal("3", -32602, kNotAllowed + "web_search")},
      {"dev_agent_message not allowed", false,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"dev_agent_message","arguments":{}}})",
       false, Refusal("4", -32602, kNotAllowed + "dev_agent_message")},
      {"capital letter", false,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Tovrik_ping"}})", false,
       Refusal("4", -32602, kNotAllowed + "Tovrik_ping")},
      {"null params count as empty name", false,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":null})", false,
       Refusal("4", -32602, kNotAllowed)},
      {"absent name", false,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{}}})", false,
       Refusal("4", -32602, kNotAllowed)},
      {"name escaped, answered decoded and html-safe", false,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"web\u005fsearch<x>"}})",
       false, Refusal("4", -32602, kNotAllowed + "web_search\\u003cx\\u003e")},
      {"notification of a hidden tool", false,
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"web_search"}})", false,
       Refusal("", -32602, kNotAllowed + "web_search")},
      // 10: visible tools, parameters re-encoded
      {"arguments sorted, numbers as doubles, extra members dropped", false,
       R"({"params":{"_meta":{"p":1},"arguments":{"b":1.0,"a":[2.50,{"z":1,"y":"<"}]},"name":"tovrik_ping"},"id":5,"extra":1,"method":"tools/call","jsonrpc":"2.0"})",
       true,
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"a":[2.5,{"y":"\u003c","z":1}],"b":1}}})"},
      {"missing arguments become {}", false,
       R"({"jsonrpc":"2.0","id":1.0,"method":"tools/call","params":{"name":"dev_agents_status"}})",
       true,
       R"({"jsonrpc":"2.0","id":1.0,"method":"tools/call","params":{"name":"dev_agents_status","arguments":{}}})"},
      {"null arguments become {}", false,
       R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"name":"tovrik_ping","arguments":null}})",
       true,
       R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"name":"tovrik_ping","arguments":{}}})"},
      {"large integers lose precision, duplicates keep the last", false,
       R"({"jsonrpc":"2.0","id":1e3,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"n":9007199254740993,"d":1,"d":2}}})",
       true,
       R"({"jsonrpc":"2.0","id":1e3,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"d":2,"n":9007199254740992}}})"},
      {"null id makes a notification", false,
       R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"tovrik_ping"}})", true,
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"tovrik_ping","arguments":{}}})"},
      {"dev_agent_message allowed", true,
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"dev_agent_message","arguments":{"message":"hi","agent_id":"a1"}}})",
       true,
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"dev_agent_message","arguments":{"agent_id":"a1","message":"hi"}}})"},
      {"argument values reach the child unredacted", false,
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"token":"token=abc /etc/x"}}})",
       true,
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"token":"token=abc /etc/x"}}})"},
      // 11: every other method
      {"notification", false, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true,
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"raw params compacted, order, duplicates and literals kept", false,
       "{\"jsonrpc\":\"2.0\",\"id\":7.0,\"method\":\"initialize\",\"params\":{ \"b\" : [ 1.0 , 2 ],\n \"a\":1e3, \"b\":null }}",
       true, R"({"jsonrpc":"2.0","id":7.0,"method":"initialize","params":{"b":[1.0,2],"a":1e3,"b":null}})"},
      {"null params kept", false, R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})", true,
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})"},
      {"object id sorted", false, R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"method":"ping"})", true,
       R"({"jsonrpc":"2.0","id":{"a":2,"b":1},"method":"ping"})"},
      {"null id of another method", false, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", true,
       R"({"jsonrpc":"2.0","method":"ping"})"},
      {"keys matched regardless of case", false, R"({"JSONRPC":"2.0","Id":2,"METHOD":"ping"})",
       true, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"},
      {"html characters in strings escaped", false,
       R"({"jsonrpc":"2.0","id":"<&>","method":"x","params":["<"]})", true,
       R"({"jsonrpc":"2.0","id":"\u003c\u0026\u003e","method":"x","params":["\u003c"]})"},
      {"surrounding white space", false, " \t{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\r\n ", true,
       R"({"jsonrpc":"2.0","method":"ping"})"},
  };
  for (const InboundCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The result holds views into the payload, which stays alive in `cases`; the policy itself is
    // a temporary and is gone after this statement.
    BridgePolicy::Inbound got = Policy(c.allow_agent_messages).filterInbound(c.payload);
    // An ASSERT and not an EXPECT, because std::get below would throw on the wrong alternative and
    // hide which row failed.
    ASSERT_EQ(std::holds_alternative<Forward>(got.verdict), c.forwarded);
    if (c.forwarded) {
      EXPECT_EQ(std::get<Forward>(got.verdict).bytes, c.want);
    } else {
      // Encoding the response first also covers the escaping of a refused tool name, as in the
      // `web_search<x>` row.
      EXPECT_EQ(rpc::EncodeResponse(std::get<Answer>(got.verdict).response), c.want);
    }
  }
}

// The child reads lines of at most 65,535 bytes before the line feed and
// stops reading at a longer one, so a request whose re-encoded copy is longer
// is answered by the bridge with its id. Escaping can make the copy six
// times as long as the text received (< becomes \u003c).
TEST(BridgePolicy, ForwardsNothingLongerThanAChildLine) {
  struct Case {
    const char* name;
    std::string head;  // the payload up to the text of the argument
    std::string tail;  // and after it
    std::string id;    // as the refusal carries it
    // The target size of the copy, not of the payload; the rows use 65535, the longest that
    // passes, and 65536, the shortest that does not.
    size_t length;     // of the re-encoded copy
    bool forwarded;
  };
  // Head and tail are already in the form the encoder writes, with members in its order and no
  // spaces, so only the filler between them can change length. Both fragments end inside an open
  // string.
  const std::string call = R"("method":"tools/call","params":{"name":"tovrik_ping","arguments":{"name":")";
  const std::string ping = R"("method":"ping","params":{"name":")";
  const Case cases[] = {
      {"tools/call of a whole line", R"({"jsonrpc":"2.0","id":7,)" + call, R"("}}})", "7", 65535, true},
      {"tools/call one byte longer", R"({"jsonrpc":"2.0","id":7,)" + call, R"("}}})", "7", 65536, false},
      {"another method of a whole line", R"({"jsonrpc":"2.0","id":"a",)" + ping, R"("}})", R"("a")",
       65535, true},
      {"another method one byte longer", R"({"jsonrpc":"2.0","id":"a",)" + ping, R"("}})", R"("a")",
       65536, false},
      {"notification one byte longer", R"({"jsonrpc":"2.0",)" + ping, R"("}})", "", 65536, false},
  };
  BridgePolicy policy = Policy(false);
  // Each `<` adds one byte to the payload but six to the copy, while each `x` adds one to both.
  // Mixing them reaches any length exactly and keeps the payload short.
  auto payload = [](const Case& c, size_t escaped, size_t plain) {
    return c.head + std::string(escaped, '<') + std::string(plain, 'x') + c.tail;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A named string, since the result of filterInbound refers to its text. It may be reassigned
    // below because the first result is a temporary that ends with the next statement.
    std::string p = payload(c, 0, 0);
    size_t bare = std::get<Forward>(policy.filterInbound(p).verdict).bytes.size();
    ASSERT_GT(bare, 0u) << p;
    // For the first row the bare copy is 102 bytes, so 65535 - 102 = 65433 bytes are needed: 10905
    // `<` give 65430 and 3 `x` the rest, from a payload of only 11010 bytes. The row one byte
    // longer takes 4 `x`. For the ping with id "a" the bare copy is 63 bytes and 10912 `<` fill it
    // with no `x` at all.
    size_t need = c.length - bare;
    p = payload(c, need / 6, need % 6);
    // Shows that a limit on the size received would not do: all these payloads are far below 65535
    // bytes, and some must still be refused.
    ASSERT_LT(p.size(), 12u * 1024);  // what the endpoint sends is much shorter
    BridgePolicy::Inbound got = policy.filterInbound(p);
    ASSERT_EQ(std::holds_alternative<Forward>(got.verdict), c.forwarded);
    if (c.forwarded) {
      EXPECT_EQ(std::get<Forward>(got.verdict).bytes.size(), c.length);
    } else {
      // The id must survive to this last check, unlike in the refusals for an invalid request; the
      // notification has none to return.
      EXPECT_EQ(rpc::EncodeResponse(std::get<Answer>(got.verdict).response),
                Refusal(c.id, -32603, "Failed to prepare bridge-safe request"));
    }
  }
}

// One row of the outbound table; there is no verdict to expect, since each line yields bytes to
// send.
struct OutboundCase {
  const char* name;
  bool allow_agent_messages;
  std::string line;
  std::string want;
};

// The order of the tools differs from that of visibleToolNames, so a filter that rebuilt the list
// from those names would be caught. Hidden entries come first, so skipping them must not end the
// walk.
const std::string kAllTools =
    R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"web_search"},{"name":"dev_agent_message"},{"name":"tovrik_ping"},{"name":"dev_agents_status"}]}})";

TEST(FilterOutboundTest, Lines) {
  // Objects and other lines take different paths. An object keeps its number literals (1.50 and
  // 1e3 stay) and is written with its members sorted; in a JSON list 1.0 becomes 1. An object
  // followed by more text is not one JSON value, so it is treated as text and keeps its tail.
  // Filtering looks only at result.tools, so lists elsewhere pass whole. A `token` member is
  // masked in a plain result but kept in a tool's inputSchema, where it names a parameter.
  const OutboundCase cases[] = {
      // Tool lists
      {"hidden tools dropped", false, kAllTools,
       R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"tovrik_ping"},{"name":"dev_agents_status"}]}})"},
      {"agent messages allowed, child's order kept", true, kAllTools,
       R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"dev_agent_message"},{"name":"tovrik_ping"},{"name":"dev_agents_status"}]}})"},
      {"entries without a text name dropped", false,
       R"({"result":{"tools":[1,"tovrik_ping",{"name":5},{"title":"x"},null,{"name":"tovrik_ping","inputSchema":{"token":"x"}}]}})",
       R"({"result":{"tools":[{"inputSchema":{"token":"x"},"name":"tovrik_ping"}]}})"},
      {"any message with result.tools is filtered", false,
       R"({"jsonrpc":"2.0","method":"x","result":{"tools":[{"name":"web_search"}],"n":1.50}})",
       R"({"jsonrpc":"2.0","method":"x","result":{"n":1.50,"tools":[]}})"},
      {"tools not a list", false, R"({"result":{"tools":{"name":"web_search"}}})",
       R"({"result":{"tools":{"name":"web_search"}}})"},
      {"result not an object", false, R"({"result":[{"tools":[{"name":"web_search"}]}]})",
       R"({"result":[{"tools":[{"name":"web_search"}]}]})"},
      {"tools at the top level untouched", false, R"({"tools":[{"name":"web_search"}]})",
       R"({"tools":[{"name":"web_search"}]})"},
      // The id and redaction
      {"id kept, same text redacted elsewhere", false,
       R"({"jsonrpc":"2.0","id":"token=abc","result":{"note":"token=abc"}})",
       R"({"id":"token=abc","jsonrpc":"2.0","result":{"note":"token=[redacted]"}})"},
      {"object id kept unredacted", false, R"({"id":{"token":"/etc/x"},"result":{"token":"a"}})",
       R"({"id":{"token":"/etc/x"},"result":{"token":"[redacted]"}})"},
      {"null id kept", false, R"({"id":null,"result":"/etc/x"})",
       R"({"id":null,"result":"[local path]"})"},
      {"numbers stay as written", false, R"({"result":{"n":1e3,"m":[1.0,-0.50]},"id":7.0})",
       R"({"id":7.0,"result":{"m":[1.0,-0.50],"n":1e3}})"},
      {"sensitive top-level member", false, R"({"authorization":"x","id":1})",
       R"({"authorization":"[redacted]","id":1})"},
      {"tool result text redacted and html-safe", false,
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"<b> in /home/user/p"}]}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"\u003cb\u003e in [local path]","type":"text"}]}})"},
      {"duplicate members: the last counts", false, R"({"id":1,"id":2,"a":"x","a":"y"})",
       R"({"a":"y","id":2})"},
      {"invalid utf-8 in a string reads as U+FFFD", false, "{\"a\":\"x\xffy\"}",
       "{\"a\":\"x\xEF\xBF\xBDy\"}"},
      // Lines that are not a JSON object
      {"not json: text rules", false, "error: token=abc in /home/user/x",
       "error: token=[redacted] in [local path]"},
      {"json list: numbers as doubles", false, R"([1.0,"token=a"])", R"([1,"token=[redacted]"])"},
      {"json null", false, "null", "null"},
      {"json text", false, R"("/etc/x")", R"("[local path]")"},
      {"object with trailing text", false, R"({"a":"/etc/x"} tail)", R"({"a":"[local path]"} tail)"},
      {"empty line", false, "", ""},
  };
  for (const OutboundCase& c : cases) {
    SCOPED_TRACE(c.name);
    // This overload passes a null debug, so the comparison concerns only the bytes for the
    // endpoint.
    EXPECT_EQ(Policy(c.allow_agent_messages).filterOutbound(c.line), c.want);
  }
}

// Calls the filter on its own, without redaction or the handling of the id, so a failure here
// points to the list filter itself.
TEST(FilterToolsListForBridge, ChangesInPlace) {
  base::Result<json::Value> v = json::Parse(kAllTools, json::Numbers::Literal);
  // as_object below needs a parsed object, so the test stops here if the shared line does not
  // parse.
  ASSERT_TRUE(v.has_value());
  filterToolsListForBridge(v->as_object(), Policy(false));
  // Encoding the same value again shows that the change was made in place; `id` comes first only
  // because the encoder sorts members.
  EXPECT_EQ(json::Encode(*v),
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"tovrik_ping"},{"name":"dev_agents_status"}]}})");
}

}  // namespace
}  // namespace bridge
