// Herdr's output as the client reads it: the envelope around every reply but
// that of `status --json`, the agent, pane and process records inside it, and
// the compatibility record of `status --json`. Read the way Go record
// decoding reads it (json/record.h): keys match exactly or under simple case
// folding, the last duplicate wins, null leaves a field as it was, a value of
// the wrong JSON type fails the parse, and unknown members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace herdr {

// agent_session of an agent record: who Herdr says the agent is.
struct AgentSession {
  std::string Kind;    // kind
  std::string Source;  // source
  std::string Value;   // value
};

// One agent record as Herdr prints it; absent strings are empty.
struct RawAgent {
  std::string Kind;       // agent
  std::string Name;       // name
  std::string AgentName;  // agent_name
  std::string State;      // agent_status
  std::string CWD;        // cwd
  std::string Pane;       // pane_id
  std::string Terminal;   // terminal_id
  std::optional<bool> Ready;  // interactive_ready; none when absent or null
  bool Launching = false;     // launch_pending
  AgentSession Identity;      // agent_session
};

// The calling pane (result.pane of `pane current`).
struct PaneRecord {
  std::string pane;      // pane_id
  std::string terminal;  // terminal_id
};

// One of result.process_info.foreground_processes.
struct ForegroundProcess {
  std::string name;               // name
  std::vector<std::string> argv;  // argv
};

// result.process_info of `pane process-info`.
struct ProcessInfo {
  std::string pane;                           // pane_id
  std::vector<ForegroundProcess> foreground;  // foreground_processes
};

// Which member of `result` a step relies on; only that one is read.
enum class Want { None, Agents, Agent, Pane, ProcessInfo };

// A Herdr reply: `result` (its type and the wanted member) and `error`.
struct Envelope {
  std::string type;                             // result.type
  std::optional<std::vector<RawAgent>> agents;  // result.agents; none when absent or null
  RawAgent agent;                               // result.agent
  PaneRecord pane;                              // result.pane
  ProcessInfo process;                          // result.process_info
  bool has_error = false;                       // `error` present and not null
  std::string error_code;                       // error.code
};

// Parses Herdr's output as an envelope, reading the member `want` names.
// Fails when the output is not exactly one JSON value, or is neither an
// object nor null, or a member read has the wrong JSON type.
base::Result<Envelope> ParseEnvelope(std::string_view output, Want want);

// The record of `status --json`.
struct Compatibility {
  std::string client_session;        // client.session
  int64_t client_protocol = 0;       // client.protocol
  bool running = false;              // server.running
  bool compatible = false;           // server.compatible
  bool endpoint_compatible = false;  // server.endpoint_compatible
  std::string server_session;        // server.session
  int64_t server_protocol = 0;       // server.protocol
};

// Parses the output of `status --json`, failing as ParseEnvelope does.
// Protocols must be integer literals that fit 64 bits.
base::Result<Compatibility> ParseCompatibility(std::string_view output);

}  // namespace herdr
