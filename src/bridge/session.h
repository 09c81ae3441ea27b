// Bridge sessions and the reconnect loop. A session starts the local MCP
// server as a child, dials the XiaoZhi endpoint and relays until one side
// ends; the child is killed and reaped on every way out. The run ends by
// cancellation: the caller runs it as `runBridgeWithReconnect(...) || stop`,
// and whatever the session is doing then ends promptly, without a line.
// Between sessions the loop waits 1s, 2s, 4s ... up to 10m0s; a session that
// stayed connected for a minute or more starts the delays and the attempt
// count over. The
// child runs in a process group of its own: the signals a terminal sends
// (Ctrl-C) reach only the bridge, which then ends the session itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/endpoint.h"
#include "bridge/line_reader.h"
#include "bridge/policy.h"
#include "bridge/refusal_budget.h"
#include "redact/redact.h"

namespace bridge {

// What every session of one run gets.
struct SessionSettings {
  Endpoint endpoint;
  std::string command;
  std::vector<std::string> args;
  bool debug = false;
  bool audit = false;
  const BridgePolicy* policy = nullptr;  // outlives the run
  // Fixed for the shipped program; tests shorten them.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds first_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_delay = std::chrono::minutes(10);
  // A session connected at least this long (from the successful dial to its
  // end) resets the delay to first_delay and the attempt count.
  std::chrono::nanoseconds reset_after = std::chrono::minutes(1);
  // The clock that tells how long a session was connected; tests hand in
  // one they move themselves.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// How a session ended, which decides what the reconnect loop does next.
enum class SessionEndKind {
  kCancelled,    // the run was cancelled: it ends cleanly
  kRefused,      // the handshake was answered 401 or 403: the run ends
  kUnusableURL,  // the dial found the URL malformed or its port invalid: the run ends
  kLost,         // the child did not start, the dial failed or a pump ended: dial again
};

struct SessionEnd {
  SessionEndKind kind = SessionEndKind::kCancelled;
  // What ended it, for every kind but kCancelled.
  std::optional<base::Error> error;
  // The status code of a handshake answered with something other than the
  // upgrade; 0 when no such answer came.
  int http_status = 0;
  // From the successful dial to the end; zero when the dial failed.
  std::chrono::nanoseconds connected_for{0};
};

// Runs sessions until the run is cancelled (success), a session ends with
// its credentials refused or a URL no dial can use, or, with `reconnect`
// off, the first session ends (that session's error). One refusal budget
// serves the whole run.
asio::awaitable<base::Result<void>> runBridgeWithReconnect(const SessionSettings& settings,
                                                           bool reconnect);

// One session, and why it ended. A child that cannot be started gives its
// start error as it is; a failed dial "websocket dial failed: " and the dial
// error's text, keeping that error, and "; status=" and the status line
// after a response that was not the upgrade ("; status=401 Unauthorized").
// `budget` is what the endpoint's refused messages may still take of the log.
// The child's standard error is logged from its start to the session's end
// ("mcp stderr: " and the line, redacted); what it wrote before the end is
// logged before the session returns.
asio::awaitable<SessionEnd> runBridgeOnce(const SessionSettings& settings, RefusalBudget& budget);

// True for the status codes that refuse the user's credentials: 401 and
// 403. Only the handshake's status code counts, never a text.
bool isAuthError(int http_status);

// The wait after `delay`: twice as long, at most `max`.
std::chrono::nanoseconds NextReconnectDelay(std::chrono::nanoseconds delay,
                                            std::chrono::nanoseconds max);

// The longest line of a child's standard error shown whole; the rest of a
// longer one is skipped.
constexpr size_t kMaxStderrLineBytes = 64 * 1024;

// Logs "PREFIX: LINE" for every line `in` gives until its end, each line
// redacted by `redactor`'s redactBridgeString. `in` reads in
// LineReader::Mode::Truncate: a line cut is shown with "..." and the pipe is
// drained on, so the writer never blocks.
asio::awaitable<void> logLines(std::string_view prefix, LineReader& in,
                               const redact::Redactor& redactor);

}  // namespace bridge
