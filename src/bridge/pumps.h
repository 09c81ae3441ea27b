// The relay of a bridge session, as one expression: the endpoint-to-child
// pump, the child-to-endpoint pump and the connection's one writer run side
// by side until the first of them ends, which ends the others.
//
// forwardWebSocketToMCP carries messages from the endpoint to the child's
// standard input through the policy's inbound filter; forwardMCPToWebSocket
// carries the child's output lines to the endpoint through the outbound
// filter. Neither writes to the connection itself: what they send goes
// through an Outbox to WriteWebSocket, which sends it in the order given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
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

// Text messages for the endpoint. A failed send ends the session with
// `failure`, ": " and the send's error text.
struct Send {
  std::vector<std::string> texts;
  const char* failure = "write websocket";
};

// The end of a session whose endpoint broke the rules: a close frame with
// `code`, then the session ends with `reason`.
struct CloseWith {
  int code = 0;
  const char* reason = "";
};

using Outgoing = std::variant<Send, CloseWith>;

// What the pumps hand the connection's writer, in order.
class Outbox {
 public:
  explicit Outbox(const asio::any_io_executor& ex) : items_(ex), sent_(ex, 1) {}

  // Hands `out` to the writer and returns once the writer has taken it, so
  // at most one batch waits beside the one being sent; false when the relay
  // was cancelled first.
  asio::awaitable<bool> Hand(Outgoing out);
  // Returns once everything handed over is sent (or the relay is cancelled).
  asio::awaitable<void> Flushed();

  // The writer's side: the next thing to send (nothing once the relay is
  // cancelled), and Sent() once it is.
  asio::awaitable<std::optional<Outgoing>> Next();
  void Sent();

 private:
  asio::experimental::channel<void(boost::system::error_code, Outgoing)> items_;
  asio::experimental::channel<void(boost::system::error_code)> sent_;
  size_t unsent_ = 0;  // handed over and not yet sent
};

// What the pumps log, and the policy they apply.
struct RelayOptions {
  const BridgePolicy& policy;
  bool debug = false;
  bool audit = false;
};

// Relays between `conn` and the child's input and output until one side
// ends; the error says which and why (see the three functions below). Never
// succeeds: a session ends by an error or by cancellation, which ends each
// part promptly and hands back "operation was canceled" or the like.
asio::awaitable<base::Result<void>> Relay(WsConnection& conn,
                                          asio::posix::stream_descriptor& child_in,
                                          asio::posix::stream_descriptor& child_out,
                                          const RelayOptions& options, RefusalBudget& budget);

// Reads messages until a read fails ("read websocket: " and the cause's
// text) or the child's input cannot be written ("write mcp stdin: " and the
// cause's text); the cause is kept. What was read before a failed read is
// written to the child, and the policy's answers to it sent, before the pump
// ends. Policy answers go to `outbox`.
// A refusal whose log lines `budget` does not cover hands the writer a close
// with 1008 and kTooManyRefusals, and the pump reads no more.
asio::awaitable<base::Result<void>> forwardWebSocketToMCP(WsConnection& conn,
                                                          asio::posix::stream_descriptor& child_in,
                                                          Outbox& outbox,
                                                          const RelayOptions& options,
                                                          RefusalBudget& budget);

// Hands every non-empty child output line to `outbox` as one text message,
// the lines the child wrote together as one batch, until the output ends
// ("EOF") or cannot be read or holds a line too long ("read mcp stdout: "
// and the cause's text); the cause is kept. What was handed over is sent
// before the pump ends.
asio::awaitable<base::Result<void>> forwardMCPToWebSocket(asio::posix::stream_descriptor& child_out,
                                                          Outbox& outbox,
                                                          const RelayOptions& options);

// The connection's one writer: sends what `outbox` hands it, in order, until
// a send fails (its Send's failure text, ": " and the cause's text) or a
// CloseWith has been sent (its reason).
asio::awaitable<base::Result<void>> WriteWebSocket(Outbox& outbox, WsConnection& conn);

// The result of the part of `a || b || ...` that ended first, when every
// part gives a base::Result<void>.
template <class Variant>
base::Result<void> FirstEnded(Variant& ended) {
  return std::visit([](auto& r) -> base::Result<void> { return std::move(r); }, ended);
}

// Returns when the calling part of such an expression is cancelled: for a
// part whose work is done but that must not end the others.
asio::awaitable<void> UntilCancelled();

// `data` for a log line: each line feed written as \n; past 500 bytes, the
// first 500 and "...".
std::string trimForLog(std::string_view data);

}  // namespace bridge
