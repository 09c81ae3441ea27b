// Agent status: the public view of the bound session's agents that the
// dev_agents_status tool and the `agents` command return. An Agent is made
// from Herdr's record with only labels that safeLabel lets through and an
// opaque ID; Status reads the list through a Client and names each agent's
// project. Messaging (message.h) finds its recipient with the same records
// and the same rule.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "herdr/client.h"

namespace herdr {

constexpr auto kStatusTimeout = std::chrono::seconds(10);

// The public record of one agent.
struct Agent {
  std::string id;       // "agent-" and 24 hex digits, or "" without a stable identity
  std::string name;     // left out of the JSON when empty
  std::string kind;     // the agent program
  std::string project;  // the project of its working directory
  std::string status;   // idle, done, working, blocked or unknown
  bool needs_attention = false;  // blocked
};

constexpr const char* kStatusNote =
    "Observed lifecycle states only: idle or done does not establish ticket completion. "
    "Blocked means Herdr detected an approval or question; inspect it in Herdr.";

// What Status returns: when the list was read, and its agents in Herdr's
// order.
struct StatusReport {
  base::Timestamp observed_at;
  std::vector<Agent> agents;
  std::string note = kStatusNote;
};

// The public status of `client`'s session, filtered by `query` when it is
// not empty. Bounded to 10 s; fails with the messages of snapshot
// (client.h), or "Herdr status timed out; request a fresh status". A
// requested `stop` kills the herdr or git run under way and fails the call
// at once, with a text that is not meant to be shown.
base::Result<StatusReport> Status(const Client& client, Deadline deadline, const std::string& query,
                                  std::stop_token stop = {});

// The opaque agent ID of `raw` in `session` ("agent-" and 24 hex digits),
// or "" when Herdr gave no stable identity.
std::string id(std::string_view session, const RawAgent& raw);

// The public record of `raw` in `session`, whose project label is `project`.
Agent publicAgent(std::string_view session, const std::string& project, const RawAgent& raw);

// True when `agent` would be found by `target`: the trimmed target equals the
// ID byte for byte, or the name or project under simple case folding. A
// target that trims to nothing finds no agent.
bool matches(const Agent& agent, std::string_view target);

// Compact JSON with the fields in declared order. EncodeStatus fails when
// observed_at cannot be written (a year outside 0 to 9999), with the text
// Go's JSON encoder gives for it.
std::string EncodeAgent(const Agent& a);
base::Result<std::string> EncodeStatus(const StatusReport& s);

}  // namespace herdr
