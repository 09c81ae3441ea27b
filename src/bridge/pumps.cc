#include "bridge/pumps.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "bridge/audit.h"
#include "bridge/line_reader.h"

namespace bridge {
namespace {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr size_t kLogBytes = 500;

// The close code for an endpoint that breaks the bridge's rules.
constexpr int kPolicyViolation = 1008;

// The most child output gathered into one batch of sends.
constexpr size_t kBatchBytes = 256 * 1024;

// The most input queued for the child while a write is under way; the
// reader stops taking messages from the endpoint until the child catches up.
constexpr size_t kMaxPendingBytes = 1024 * 1024;

// The result of a part of the relay that was cancelled: nobody reads it, as
// the part that ended first decides how the session ended.
base::Result<void> Cancelled() { return base::Fail("operation was canceled"); }

// A wake-up call between the two parts of the endpoint-to-child pump, which
// share one thread: calls made while none is awaited are kept as one.
using Wake = asio::experimental::channel<void(error_code)>;

// Waits for a call on `wake`; false when the relay was cancelled first.
asio::awaitable<bool> Await(Wake& wake) {
  auto [ec] = co_await wake.async_receive(kAwait);
  co_return !ec;
}

// The lines for the child's input, gathered while a write is under way so
// that the messages the endpoint sent together reach the child in one write.
class ChildInbox {
 public:
  explicit ChildInbox(const asio::any_io_executor& ex) : queued_(ex, 1), progress_(ex, 1) {}

  size_t size() const { return pending_.size(); }

  // Queues one line; its line feed is added.
  void Put(std::string_view line) {
    pending_.append(line);
    pending_ += '\n';
    queued_.try_send(error_code());
  }

  // Everything queued, for one write; Written() once it is written.
  std::string Take() {
    std::string batch;
    batch.swap(pending_);
    writing_ = true;
    progress_.try_send(error_code());
    return batch;
  }
  void Written() {
    writing_ = false;
    progress_.try_send(error_code());
  }

  // Return once something is queued, once the queue has room, and once
  // everything queued is written (or the relay is cancelled).
  asio::awaitable<void> WaitForLines() {
    bool awake = true;
    while (awake && pending_.empty()) awake = co_await Await(queued_);
  }
  asio::awaitable<void> WaitForRoom() {
    bool awake = true;
    while (awake && pending_.size() >= kMaxPendingBytes) awake = co_await Await(progress_);
  }
  asio::awaitable<void> WaitUntilWritten() {
    bool awake = true;
    while (awake && (writing_ || !pending_.empty())) awake = co_await Await(progress_);
  }

 private:
  std::string pending_;
  bool writing_ = false;
  Wake queued_;
  Wake progress_;
};

// Writes what `inbox` holds to the child's input until a write fails.
asio::awaitable<base::Result<void>> WriteChildInput(asio::posix::stream_descriptor& out,
                                                    ChildInbox& inbox) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    co_await inbox.WaitForLines();
    if (inbox.size() == 0) co_return Cancelled();
    // Let the reader take the messages it already has before writing.
    size_t seen;
    do {
      seen = inbox.size();
      co_await asio::post(ex, asio::use_awaitable);
    } while (inbox.size() != seen && inbox.size() < kMaxPendingBytes);
    std::string batch = inbox.Take();
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(batch), kAwait);
    (void)n;
    if (ec) {
      std::string why = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                            ? "write |1: file already closed"
                            : PipeErrorText("write", "|1", ec.value());
      co_return base::Fail(base::Error::Wrap("write mcp stdin: " + why, base::Error(why)));
    }
    inbox.Written();
  }
}

// What the logger writes for `lines`: each escaped, with its line feed.
size_t LogBytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& line : lines) n += base::EscapeLogLine(line).size() + 1;
  return n;
}

// The endpoint-to-child loop: each message through the policy, its lines
// logged, then passed on to `inbox` or answered through `outbox`.
asio::awaitable<base::Result<void>> ReadEndpoint(WsConnection& conn, ChildInbox& inbox,
                                                 Outbox& outbox, const RelayOptions& options,
                                                 RefusalBudget& budget) {
  const BridgePolicy& policy = options.policy;
  for (;;) {
    auto message = co_await conn.Read();
    if (!message) {
      // What the endpoint sent before reaches the child, and the answers
      // to it the endpoint, first.
      co_await inbox.WaitUntilWritten();
      co_await outbox.Flushed();
      co_return base::Fail(
          base::Error::Wrap("read websocket: " + message.error().message(), message.error()));
    }
    if (message->type != kTextMessage && message->type != kBinaryMessage) {
      if (options.debug) {
        base::Log("<< ignored websocket frame type=" + std::to_string(message->type) +
                  " bytes=" + std::to_string(message->payload.size()));
      }
      continue;
    }
    const std::string& payload = message->payload;
    budget.Received(payload.size());
    BridgePolicy::Inbound in = policy.filterInbound(payload);
    const Answer* answer = std::get_if<Answer>(&in.verdict);
    // The lines of one message, written together once the budget allows.
    std::vector<std::string> lines;
    // The debug line shows every member redacted, while the policy's reading
    // keeps only those a request or a response selects: it reads the payload
    // whole.
    if (options.debug) {
      lines.push_back("<< ws " + trimForLog(policy.redactor().redactBridgePayload(payload)));
    }
    if (options.audit) {
      lines.push_back(BridgeAuditLine(policy.redactor(), "ws->mcp", in.message, in.verdict));
    }
    std::string encoded;
    if (answer) {
      encoded = rpc::EncodeResponse(answer->response);
      if (options.debug) {
        lines.push_back(">> bridge-policy " +
                        trimForLog(policy.redactor().redactBridgePayload(encoded)));
      }
      if (!budget.Spend(LogBytes(lines))) {
        // The writer sends the close after what it was handed before, and
        // ends the session; nothing more is read.
        if (!co_await outbox.Hand(CloseWith{kPolicyViolation, kTooManyRefusals})) {
          co_return Cancelled();
        }
        co_await UntilCancelled();
        co_return Cancelled();
      }
    }
    for (const std::string& line : lines) base::Log(line);

    if (answer) {
      Send send{.texts = {}, .failure = "write bridge policy response"};
      send.texts.push_back(std::move(encoded) + '\n');
      if (!co_await outbox.Hand(std::move(send))) co_return Cancelled();
    } else {
      inbox.Put(std::get<Forward>(in.verdict).bytes);
      co_await inbox.WaitForRoom();
    }
  }
}

}  // namespace

asio::awaitable<void> UntilCancelled() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(kAwait);
}

asio::awaitable<bool> Outbox::Hand(Outgoing out) {
  auto [ec] = co_await items_.async_send(error_code(), std::move(out), kAwait);
  if (ec) co_return false;
  ++unsent_;
  co_return true;
}

asio::awaitable<void> Outbox::Flushed() {
  while (unsent_ > 0) {
    auto [ec] = co_await sent_.async_receive(kAwait);
    if (ec) co_return;
  }
}

asio::awaitable<std::optional<Outgoing>> Outbox::Next() {
  auto [ec, out] = co_await items_.async_receive(kAwait);
  if (ec) co_return std::nullopt;
  co_return std::move(out);
}

void Outbox::Sent() {
  --unsent_;
  sent_.try_send(error_code());
}

std::string trimForLog(std::string_view data) {
  std::string out;
  out.reserve(std::min(data.size(), kLogBytes + 8));
  for (char c : data) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
    if (out.size() > kLogBytes) break;  // the rest is cut anyway
  }
  if (out.size() > kLogBytes) {
    out.resize(kLogBytes);
    out += "...";
  }
  return out;
}

asio::awaitable<base::Result<void>> forwardWebSocketToMCP(WsConnection& conn,
                                                          asio::posix::stream_descriptor& child_in,
                                                          Outbox& outbox,
                                                          const RelayOptions& options,
                                                          RefusalBudget& budget) {
  ChildInbox inbox(co_await asio::this_coro::executor);
  // A failed write to the child ends the reader too, and the other way round.
  auto ended = co_await (ReadEndpoint(conn, inbox, outbox, options, budget) ||
                         WriteChildInput(child_in, inbox));
  co_return FirstEnded(ended);
}

asio::awaitable<base::Result<void>> forwardMCPToWebSocket(asio::posix::stream_descriptor& child_out,
                                                          Outbox& outbox,
                                                          const RelayOptions& options) {
  const BridgePolicy& policy = options.policy;
  LineReader reader(child_out, kMaxLineBytes, LineReader::Mode::Strict);
  for (;;) {
    auto line = co_await reader.Next();
    if (!line) {
      // What the child wrote before its output ended reaches the endpoint.
      co_await outbox.Flushed();
      if (line.error().Is(&kEOFIdentity)) co_return base::Fail(line.error());
      co_return base::Fail(
          base::Error::Wrap("read mcp stdout: " + line.error().message(), line.error()));
    }
    // The lines the child wrote together leave together.
    Send send;
    size_t bytes = 0;
    for (std::optional<Line> next = std::move(*line); next;
         next = bytes < kBatchBytes ? reader.TryNext() : std::nullopt) {
      if (next->text.empty()) continue;
      std::string debug_text;
      Verdict verdict =
          Forward{policy.filterOutbound(next->text, options.debug ? &debug_text : nullptr)};
      std::string& out = std::get<Forward>(verdict).bytes;
      if (options.debug) base::Log(">> mcp " + trimForLog(debug_text));
      if (options.audit) {
        logBridgeAudit(policy.redactor(), "mcp->ws", MessageSummary(next->text), verdict);
      }
      bytes += out.size();
      send.texts.push_back(std::move(out));
    }
    if (send.texts.empty()) continue;
    if (!co_await outbox.Hand(std::move(send))) co_return Cancelled();
  }
}

asio::awaitable<base::Result<void>> WriteWebSocket(Outbox& outbox, WsConnection& conn) {
  for (;;) {
    std::optional<Outgoing> out = co_await outbox.Next();
    if (!out) co_return Cancelled();
    if (const CloseWith* close = std::get_if<CloseWith>(&*out)) {
      co_await conn.CloseWithCode(close->code);
      co_return base::Fail(close->reason);
    }
    const Send& send = std::get<Send>(*out);
    auto sent = co_await conn.WriteTexts(send.texts);
    if (!sent) {
      co_return base::Fail(base::Error::Wrap(
          std::string(send.failure) + ": " + sent.error().message(), sent.error()));
    }
    outbox.Sent();
  }
}

asio::awaitable<base::Result<void>> Relay(WsConnection& conn,
                                          asio::posix::stream_descriptor& child_in,
                                          asio::posix::stream_descriptor& child_out,
                                          const RelayOptions& options, RefusalBudget& budget) {
  Outbox outbox(co_await asio::this_coro::executor);
  auto ended = co_await (forwardWebSocketToMCP(conn, child_in, outbox, options, budget) ||
                         forwardMCPToWebSocket(child_out, outbox, options) ||
                         WriteWebSocket(outbox, conn));
  co_return FirstEnded(ended);
}

}  // namespace bridge
