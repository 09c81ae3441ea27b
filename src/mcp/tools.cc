/*
 * Defines the fixed table of tools, the functions that answer them, and the conversion of a table
 * into a JSON catalogue. A caller looks up an entry by name and invokes its run function, which
 * writes the response to the sink it was given. The catalogue is built from the same entries, so a
 * changed description or property reaches clients without touching other code here. The schemas
 * only describe arguments; nothing in the lookup or the catalogue checks a call against them.
 */
#include "mcp/tools.h"

#include <string>
#include <utility>

#include "mcp/agent_tool.h"
#include "rpc/records.h"
#include "search/search.h"

namespace mcp {
namespace {

using json::Value;

// The default name stays when the arguments, the key or a non-empty string value is missing, so
// {"name":3} still greets Tovrik. A given name is used untrimmed.
void Greet(LineSink& out, const ID& id, const std::optional<json::Object>& arguments,
           std::stop_token) {
  std::string name = "Tovrik";
  if (arguments) {
    const json::Value* v = arguments->find("name");
    if (v && v->is_string() && !v->as_string().empty()) name = v->as_string();
  }
  writeText(out, id, "Hello " + name + ", this comes from Dorvantel MCP.");
}

void Search(LineSink& out, const ID& id, const std::optional<json::Object>& arguments,
            std::stop_token stop) {
  search::FetchOptions options;
  options.stop = std::move(stop);
  base::Result<std::string> text = search::SearchInternet(arguments, options);
  // The return keeps the call to one response and ensures that a failed result is never
  // dereferenced below.
  if (!text) return writeError(out, id, rpc::kInternalError, text.error().message());
  writeText(out, id, *text);
}

void Status(LineSink& out, const ID& id, const std::optional<json::Object>& arguments,
            std::stop_token stop) {
  HandleAgentToolCall(out, id, std::string(kStatusTool), arguments, herdr::NewFromEnvironment, stop);
}

// The stop token is left unnamed and is not passed on, in step with this tool's cancellable flag
// being false in the table.
void Message(LineSink& out, const ID& id, const std::optional<json::Object>& arguments,
             std::stop_token) {
  HandleAgentToolCall(out, id, std::string(kMessageTool), arguments);
}

void Retired(LineSink& out, const ID& id, const std::optional<json::Object>&, std::stop_token) {
  writeError(out, id, rpc::kInvalidParams, kRetiredToolMessage);
}

constexpr Property kPingProperties[] = {{"name", "string", "Name to greet"}};

// The ranges appear only in the description text; Schema emits no minimum or maximum for them.
constexpr Property kSearchProperties[] = {
    {"url", "string", "Optional HTTP or HTTPS URL to open and search within"},
    {"query", "string", "Search query or term to search for on the page"},
    {"max_results", "number", "Maximum number of results to return, from 1 to 10"},
    {"follow_links", "boolean", "When url is provided, also search pages linked from that page"},
    {"max_pages", "number", "Maximum pages to fetch when following links, from 1 to 12"},
    {"same_host_only", "boolean",
     "Only follow links on the same host as the starting URL, default true"},
};
constexpr std::string_view kSearchRequired[] = {"query"};

constexpr Property kStatusProperties[] = {
    {"query", "string",
     "Optional exact project name, agent name or opaque ID from a recent status result"}};

// The 8000 fills max_length, which Schema turns into "maxLength"; target leaves it at 0 and so
// shows no limit.
constexpr Property kMessageProperties[] = {
    {"target", "string",
     "Opaque ID from dev_agents_status, or an exact unique agent/project name"},
    {"message", "string",
     "The user's message or task for the existing agent; never an answer to a terminal approval "
     "dialog",
     8000},
};
constexpr std::string_view kMessageRequired[] = {"target", "message"};

constexpr Tool Unlisted(std::string_view name) {
  return Tool{name, false, {}, {}, {}, false, Lane::Reader, true, Retired};
}

// Order and names matter: the catalogue keeps this order, and FindTool returns the first match, so
// a repeated name would hide the later entry. The values are positional and must follow the field
// order of Tool. The spans refer to the static arrays above.
constexpr Tool kTools[] = {
    {kPingTool, true,
     "Returns a short greeting to verify that the Tovrik MCP server is reachable.",
     kPingProperties, {}, false, Lane::Reader, true, Greet},
    {kSearchTool, true,
     "Searches the web for a query and returns result titles, links, and snippets. If a URL is "
     "provided, searches that page and can optionally follow links from it.",
     kSearchProperties, kSearchRequired, false, Lane::Search, true, Search},
    {kStatusTool, true,
     "Who needs me? List existing Herdr agents, their projects, observed lifecycle states and "
     "attention needs. Optional exact project, agent name or ID filter. Idle/done is not proof of "
     "task completion. No transcripts are read.",
     kStatusProperties, {}, true, Lane::General, true, Status},
    // A half-done delivery is worse than a late one: once its checks have
    // begun, a message is never cancelled.
    {kMessageTool, true,
     "Tell an existing Herdr agent something. First discover it with dev_agents_status; prefer "
     "its opaque ID. Exact unique project/name matches are accepted; ambiguous, busy, blocked, "
     "unknown and self targets are rejected. Submission does not prove acknowledgement or "
     "completion. For ticket requests ask the recipient to use its ticket-workflow skill.",
     kMessageProperties, kMessageRequired, true, Lane::General, false, Message},
    Unlisted("dev_project_resolve"),
    Unlisted("dev_linear_list_teams"),
    Unlisted("dev_linear_start_ticket"),
    Unlisted("dev_linear_finish_ticket"),
};

Value Str(std::string_view s) { return Value::String(std::string(s)); }

// For the status tool this gives "type", "properties" with the one key "query", and
// "additionalProperties" false, but no "required", because its required list is empty.
Value Schema(const Tool& tool) {
  json::Object properties;
  for (const Property& p : tool.properties) {
    json::Object property;
    property.set("type", Str(p.type));
    property.set("description", Str(p.description));
    if (p.max_length > 0) property.set("maxLength", Value::Number(p.max_length));
    properties.set(std::string(p.name), Value::MakeObject(std::move(property)));
  }
  json::Object schema;
  schema.set("type", Str("object"));
  schema.set("properties", Value::MakeObject(std::move(properties)));
  if (!tool.required.empty()) {
    json::Array required;
    for (std::string_view name : tool.required) required.push_back(Str(name));
    schema.set("required", Value::MakeArray(std::move(required)));
  }
  // Without this key, JSON Schema lets extra properties through, so open tools simply omit it.
  if (tool.closed) schema.set("additionalProperties", Value::Bool(false));
  return Value::MakeObject(std::move(schema));
}

}  // namespace

std::span<const Tool> Tools() { return kTools; }

// The match is case-sensitive. The pointer refers into the caller's table and is valid only as
// long as that storage is.
const Tool* FindTool(std::span<const Tool> table, std::string_view name) {
  for (const Tool& tool : table) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

json::Array ToolCatalogue(std::span<const Tool> table) {
  json::Array catalogue;
  for (const Tool& tool : table) {
    if (!tool.listed) continue;
    json::Object o;
    o.set("name", Str(tool.name));
    o.set("description", Str(tool.description));
    o.set("inputSchema", Schema(tool));
    catalogue.push_back(Value::MakeObject(std::move(o)));
  }
  return catalogue;
}

}  // namespace mcp
