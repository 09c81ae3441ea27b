// The records of the Herdr client: what Herdr prints (agent records and the
// envelopes around them) and what the agent tools return (Agent, Status,
// Receipt). Herdr's JSON is read the way Go record decoding reads it: keys
// match exactly or under simple case folding, null leaves a field as it was,
// a value of the wrong JSON type fails the parse, unknown members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace herdr {

// agent_session of an agent record.
struct Identity {
  std::string Kind;
  std::string Source;
  std::string Value;
};

// One agent record as Herdr prints it; absent strings are empty.
struct rawAgent {
  std::string Kind;       // agent
  std::string Name;       // name
  std::string AgentName;  // agent_name
  std::string State;      // agent_status
  std::string CWD;        // cwd
  std::string Pane;       // pane_id
  std::string Terminal;   // terminal_id
  std::optional<bool> Ready;  // interactive_ready; none when absent or null
  bool Launching = false;     // launch_pending
  Identity identity;          // agent_session
};

// The calling pane (result.pane of `pane current`).
struct paneRecord {
  std::string Pane;      // pane_id
  std::string Terminal;  // terminal_id
};

struct foregroundProcess {
  std::string Name;               // name
  std::vector<std::string> Argv;  // argv
};

// result.process_info of `pane process-info`.
struct processInfo {
  std::string Pane;  // pane_id
  std::vector<foregroundProcess> Foreground;  // foreground_processes
};

// Which members of `result` a step relies on; only those are read.
enum class Want { None, Agents, Agent, Pane, ProcessInfo };

// A Herdr reply: `result` (with its type and the wanted member) and `error`.
struct envelope {
  std::string Type;
  std::optional<std::vector<rawAgent>> Agents;  // none when absent or null
  rawAgent Agent;
  paneRecord Pane;
  processInfo ProcessInfo;
  bool HasError = false;  // `error` present and not null
  std::string ErrorCode;
};

// Parses Herdr's output as an envelope, reading the members `want` names.
// Fails when the output is not exactly one JSON value or a member has the
// wrong JSON type.
base::Result<envelope> parseEnvelope(std::string_view output, Want want);

// The record of `status --json`.
struct compatibility {
  std::string ClientSession;
  int64_t ClientProtocol = 0;
  bool Running = false;
  bool Compatible = false;
  bool EndpointCompatible = false;
  std::string ServerSession;
  int64_t ServerProtocol = 0;
};

// Parses the output of `status --json`. Protocols must be integer literals
// that fit 64 bits.
base::Result<compatibility> parseCompatibility(std::string_view output);

// The public record of one agent.
struct Agent {
  std::string id;
  std::string name;  // left out of the JSON when empty
  std::string kind;
  std::string project;
  std::string status;
  bool needs_attention = false;
};

// A wall-clock instant in UTC, kept as seconds and nanoseconds since the Unix
// epoch so that any clock reading can be held (and refused when encoded).
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// The current wall-clock time.
Timestamp Now();

// RFC 3339 in UTC with a fraction of up to nine digits, trailing zeros
// dropped. Fails, as Go's time encoder does, when the year is outside
// [0,9999].
base::Result<std::string> FormatRFC3339(Timestamp t);

constexpr const char* kStatusNote =
    "Observed lifecycle states only: idle or done does not establish ticket completion. "
    "Blocked means Herdr detected an approval or question; inspect it in Herdr.";

struct Status {
  Timestamp observed_at;
  std::vector<Agent> agents;
  std::string note = kStatusNote;
};

struct Receipt {
  std::string agent_id;
  std::string project;
  std::string delivery;
  std::string acknowledgement;
  std::string task_completion;
  std::string note;
};

// Compact JSON with the fields in declared order. EncodeStatus fails only
// when observed_at cannot be written.
std::string EncodeAgent(const Agent& a);
base::Result<std::string> EncodeStatus(const Status& s);
std::string EncodeReceipt(const Receipt& r);

}  // namespace herdr
