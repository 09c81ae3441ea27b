// The two message pumps of a bridge session. forwardWebSocketToMCP carries
// messages from the endpoint to the child's standard input through the
// policy's inbound filter; forwardMCPToWebSocket carries the child's output
// lines to the endpoint through the outbound filter. The first to return ends
// the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/async.h"
#include "bridge/policy.h"
#include "bridge/refusal_budget.h"
#include "bridge/websocket.h"

namespace bridge {

// The longest child output line, with its line end: 1 MiB, as for a message
// from the endpoint. The agent status of a hundred agents passes 64 KiB.
constexpr size_t kMaxLineBytes = 1024 * 1024;

// The text of the session's end when the endpoint's refused messages would
// take more of the log than `budget` allows.
inline constexpr const char* kTooManyRefusals =
    "too many refused messages from the endpoint; closed the connection with 1008 (policy violation)";

// Reads messages until a read fails, a policy answer cannot be sent or the
// child's input cannot be written; the error is then "read websocket: ",
// "write bridge policy response: " or "write mcp stdin: " followed by the
// cause's text, and keeps the cause. A refusal whose log lines `budget` does
// not cover closes the connection with 1008 and fails with kTooManyRefusals.
// Succeeds only when `cancel` has fired. Every send holds `lock`.
asio::awaitable<base::Result<void>> forwardWebSocketToMCP(Event& cancel, WsConnection& conn,
                                                          asio::posix::stream_descriptor& child_in,
                                                          WriteLock& lock, bool debug, bool audit,
                                                          const BridgePolicy& policy,
                                                          RefusalBudget& budget);

// Sends every non-empty child output line as one text message until the
// output ends ("EOF"), cannot be read or holds a line too long ("read mcp
// stdout: " and the cause's text), or a send fails ("write websocket: " and
// the cause's text); the cause is kept. Succeeds only when `cancel` has
// fired. Every send holds `lock`.
asio::awaitable<base::Result<void>> forwardMCPToWebSocket(Event& cancel,
                                                          asio::posix::stream_descriptor& child_out,
                                                          WsConnection& conn, WriteLock& lock,
                                                          bool debug, bool audit,
                                                          const BridgePolicy& policy);

// `data` for a log line: each line feed written as \n; past 500 bytes, the
// first 500 and "...".
std::string trimForLog(std::string_view data);

}  // namespace bridge
