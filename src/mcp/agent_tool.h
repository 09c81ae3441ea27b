// The agent tools' common path: argument checks, the process-wide message
// lock, a fresh Herdr client per call and the 30-second deadline. Both the
// tools/call handler and the `agents` command come through here.
//
// The message lock is the one rule that keeps deliveries apart: one
// dev_agent_message at a time in the whole process, taken by a try that
// never waits, so a second call is refused at once rather than queued
// behind the first. herdr::Message takes no lock of its own.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "base/error.h"
#include "herdr/client.h"
#include "herdr/message.h"
#include "herdr/status.h"
#include "json/value.h"
#include "mcp/output.h"

namespace mcp {

// What an agent tool returns: a StatusReport for dev_agents_status, a Receipt for
// dev_agent_message.
using AgentRecord = std::variant<herdr::StatusReport, herdr::Receipt>;

// Makes the Herdr client of one call; NewFromEnvironment outside tests.
using ClientFactory = std::function<base::Result<herdr::Client>()>;

constexpr auto kAgentCallTimeout = std::chrono::seconds(30);

// Runs `dev_agents_status` or `dev_agent_message` with `arguments` (none when
// absent), with a Herdr client made by `bind` for this call alone. Fails with
// the argument and lock messages of the tool layer or with the Herdr
// client's error, unchanged.
// A stop request on `stop` (the client cancelled the call) is meant to end
// the Herdr work of dev_agents_status early; dev_agent_message ignores it.
base::Result<AgentRecord> callAgentTool(const std::string& name,
                                        const std::optional<json::Object>& arguments,
                                        const ClientFactory& bind = herdr::NewFromEnvironment,
                                        std::stop_token stop = {});

// The record as compact JSON in its declared field order. Fails with the
// encoder's error when the record cannot be written (a StatusReport observed at a
// year outside 0-9999).
base::Result<std::string> EncodeAgentRecord(const AgentRecord& record);

// Answers a tools/call of an agent tool on `out`: a text result holding the
// record's JSON, the error form of a tool result on failure, or -32603
// "Unable to encode agent result".
void HandleAgentToolCall(LineSink& out, const ID& id, const std::string& name,
                         const std::optional<json::Object>& arguments,
                         const ClientFactory& bind = herdr::NewFromEnvironment,
                         std::stop_token stop = {});

}  // namespace mcp
