// The one table of tools. Each tool has its home here: its name, its
// description and input schema as "tools/list" shows them, the lane it runs
// in and the function that answers it. The catalogue, the dispatch of
// "tools/call" and the choice of lane all read this table; nothing else
// names a tool. The retired ticket tools stay in it, unlisted, so that a call
// of one is answered with the retirement message.
#pragma once

#include <span>
#include <stop_token>
#include <string_view>

#include "json/value.h"
#include "mcp/output.h"

namespace mcp {

inline constexpr std::string_view kPingTool = "tovrik_ping";
inline constexpr std::string_view kSearchTool = "web_search";
inline constexpr std::string_view kStatusTool = "dev_agents_status";
inline constexpr std::string_view kMessageTool = "dev_agent_message";

inline constexpr const char* kRetiredToolMessage =
    "This ticket tool has been retired. Use dev_agents_status and dev_agent_message to ask an "
    "existing agent to use its ticket-workflow skill.";

// Where a call runs. A call answered in microseconds runs on the reading
// thread, in order with the other requests; one that waits on the outside
// world runs on a call thread of its lane. web_search has a lane of its own,
// so that a flood of crawls never keeps the agent tools waiting.
enum class Lane { Reader, General, Search };

// Answers one call on `out` with exactly one response. `arguments` is none
// when the call had none; `stop` is requested when the client cancels the
// call, and the tool then stops its work as soon as it can (what it writes
// afterwards is dropped).
using ToolFunction = void (*)(LineSink& out, const ID& id,
                              const std::optional<json::Object>& arguments, std::stop_token stop);

// One property of a tool's input schema.
struct Property {
  std::string_view name;
  std::string_view type;  // "string", "number", "boolean"
  std::string_view description;
  int max_length = 0;  // "maxLength" when above 0
};

struct Tool {
  std::string_view name;
  bool listed;  // shown by "tools/list"; false for the retired tools
  std::string_view description;
  std::span<const Property> properties;
  std::span<const std::string_view> required;
  bool closed;  // the schema says "additionalProperties": false
  Lane lane;
  // False for a tool that must not stop halfway once it has begun: a
  // cancellation then reaches it only while it waits for its lane.
  bool cancellable;
  ToolFunction run;
};

// The program's tools: the listed ones in catalogue order, then the retired.
std::span<const Tool> Tools();

// The tool named exactly `name` in `table`, or nullptr.
const Tool* FindTool(std::span<const Tool> table, std::string_view name);

// The listed tools of `table` as "tools/list" gives them: objects with
// "name", "description" and "inputSchema".
json::Array ToolCatalogue(std::span<const Tool> table = Tools());

}  // namespace mcp
