// The bridge: dials the user's XiaoZhi MCP endpoint over WebSocket, runs the
// local MCP server as a child process and relays between the two behind a
// tool allow-list, redaction and audit lines, dialling again when the
// connection drops. It speaks to the server only through the child's pipes,
// never in-process, and keeps no state between runs but the keyring entry.
//
//   bridge.h         the role's entry: flags, signals, the run (this file)
//   endpoint.h       the endpoint URL: its checks, the dial's pieces, the stored one
//   child_command.h  the child's command line, and a flag's value or its fallback
//   session.h        one session (child, dial, relay) and the reconnect loop
//   websocket.h      the WebSocket client connection and the dial
//   pumps.h          the relay: the two pumps between the connection and the child and
//                    the connection's one writer, ended together
//   line_reader.h    a child's pipe read line by line, within a size limit
//   policy.h         what passes inbound and outbound: each message read once, the
//                    verdict on it, the policy's answers
//   audit.h          the one-line summary of every bridged message
//   audit_internal.h the parts of that line, for their tests
//   refusal_budget.h the log an endpoint may cost: refusals paid for by what it sent
//
// The URL parser, the TLS peer check and address texts it shares with the
// fetch live in net/; the redaction it shares with the commands, in redact/.
#pragma once

#include <string>
#include <vector>

namespace bridge {

// Runs the role with the arguments after "bridge". Returns on a clean end
// (interrupt or termination signal); every failure ends the process.
void RunBridge(const std::vector<std::string>& args);

}  // namespace bridge
