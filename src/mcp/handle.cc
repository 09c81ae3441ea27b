#include "mcp/handle.h"

#include <string>
#include <utility>

#include "mcp/output.h"
#include "mcp/tool_call.h"

namespace mcp {
namespace {

using json::Value;

Value Str(const char* s) { return Value::String(s); }

Value Obj(std::initializer_list<std::pair<const char*, Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.set(k, v);
  return Value::MakeObject(std::move(o));
}

Value Prop(const char* type, const char* description) {
  return Obj({{"type", Str(type)}, {"description", Str(description)}});
}

Value Tool(const char* name, const char* description, Value schema) {
  return Obj({{"name", Str(name)}, {"description", Str(description)}, {"inputSchema", std::move(schema)}});
}

Value Required(std::initializer_list<const char*> names) {
  json::Array a;
  for (const char* n : names) a.push_back(Str(n));
  return Value::MakeArray(std::move(a));
}

}  // namespace

json::Array toolCatalogue() {
  json::Array tools;
  tools.push_back(Tool(
      "tovrik_ping",
      "Returns a short greeting to verify that the Tovrik MCP server is reachable.",
      Obj({{"type", Str("object")},
           {"properties", Obj({{"name", Prop("string", "Name to greet")}})}})));
  tools.push_back(Tool(
      "web_search",
      "Searches the web for a query and returns result titles, links, and snippets. If a URL is "
      "provided, searches that page and can optionally follow links from it.",
      Obj({{"type", Str("object")},
           {"properties",
            Obj({{"url", Prop("string", "Optional HTTP or HTTPS URL to open and search within")},
                 {"query", Prop("string", "Search query or term to search for on the page")},
                 {"max_results",
                  Prop("number", "Maximum number of results to return, from 1 to 10")},
                 {"follow_links",
                  Prop("boolean", "When url is provided, also search pages linked from that page")},
                 {"max_pages",
                  Prop("number", "Maximum pages to fetch when following links, from 1 to 12")},
                 {"same_host_only",
                  Prop("boolean",
                       "Only follow links on the same host as the starting URL, default true")}})},
           {"required", Required({"query"})}})));
  tools.push_back(Tool(
      "dev_agents_status",
      "Who needs me? List existing Herdr agents, their projects, observed lifecycle states and "
      "attention needs. Optional exact project, agent name or ID filter. Idle/done is not proof of "
      "task completion. No transcripts are read.",
      Obj({{"type", Str("object")},
           {"properties",
            Obj({{"query", Prop("string",
                                "Optional exact project name, agent name or opaque ID from a "
                                "recent status result")}})},
           {"additionalProperties", Value::Bool(false)}})));
  Value message = Prop("string",
                       "The user's message or task for the existing agent; never an answer to a "
                       "terminal approval dialog");
  message.as_object().set("maxLength", Value::Number(8000));
  tools.push_back(Tool(
      "dev_agent_message",
      "Tell an existing Herdr agent something. First discover it with dev_agents_status; prefer "
      "its opaque ID. Exact unique project/name matches are accepted; ambiguous, busy, blocked, "
      "unknown and self targets are rejected. Submission does not prove acknowledgement or "
      "completion. For ticket requests ask the recipient to use its ticket-workflow skill.",
      Obj({{"type", Str("object")},
           {"properties",
            Obj({{"target", Prop("string",
                                 "Opaque ID from dev_agents_status, or an exact unique "
                                 "agent/project name")},
                 {"message", std::move(message)}})},
           {"required", Required({"target", "message"})},
           {"additionalProperties", Value::Bool(false)}})));
  return tools;
}

std::string initializeResult() {
  return json::Encode(Obj({{"capabilities", Obj({{"tools", Obj({})}})},
                           {"protocolVersion", Str(kProtocolVersion)},
                           {"serverInfo", Obj({{"name", Str(kServerName)},
                                               {"version", Str(kServerVersion)}})}}));
}

std::string toolListResult() {
  json::Object result;
  result.set("tools", Value::MakeArray(toolCatalogue()));
  return json::Encode(Value::MakeObject(std::move(result)));
}

void handle(LineSink& out, const rpc::Request& request) {
  const std::string& method = request.method;
  if (method == "ping") {
    writeResult(out, request.id, "{}");
  } else if (method == "tools/call") {
    handleToolCall(out, request.id, request.params);
  } else if (method == "initialize") {
    static const std::string* const kInitialize = new std::string(initializeResult());
    writeResult(out, request.id, *kInitialize);
  } else if (method == "tools/list") {
    // The catalogue never changes while the program runs, so its encoding
    // is made once.
    static const std::string* const kToolList = new std::string(toolListResult());
    writeResult(out, request.id, *kToolList);
  } else if (method == "notifications/initialized") {
    // A notification: never answered, even when it carries an id.
  } else if (request.id) {
    writeError(out, request.id, -32601, "Unknown method: " + method);
  }
}

}  // namespace mcp
