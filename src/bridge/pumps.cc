#include "bridge/pumps.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/log.h"
#include "bridge/audit.h"
#include "bridge/line_reader.h"

namespace bridge {
namespace {

constexpr size_t kLogBytes = 500;

// The close code for an endpoint that breaks the bridge's rules.
constexpr int kPolicyViolation = 1008;

// The most child output gathered into one batch of sends.
constexpr size_t kBatchBytes = 256 * 1024;

// Holds the write lock for a batch of sends.
asio::awaitable<base::Result<void>> SendTexts(WsConnection& conn, WriteLock& lock,
                                              const std::vector<std::string>& texts) {
  co_await lock.Lock();
  auto r = co_await conn.WriteTexts(texts);
  lock.Unlock();
  co_return r;
}

// The most input queued for the child while a write is under way; the
// reader stops taking messages from the endpoint until the child catches up.
constexpr size_t kMaxPendingBytes = 1024 * 1024;

// The child's input, written by a coroutine of its own so that the messages
// the endpoint sent together reach the child in one write: lines queued while
// a write is under way, or while the reader still has messages at hand, leave
// together. A failed write closes the connection, which ends the reader's
// wait; the reader then reports the write's error.
class ChildInput {
 public:
  ChildInput(asio::posix::stream_descriptor& out, WsConnection& conn)
      : state_(std::make_shared<State>(out, conn)) {}

  // Queues one line; its line feed is added.
  void Queue(std::string_view line) {
    state_->pending.append(line);
    state_->pending += '\n';
    if (!state_->writing) {
      state_->writing = true;
      asio::co_spawn(state_->out.get_executor(), Flush(state_), asio::detached);
    }
  }

  // The first failed write's error ("write mcp stdin: ..."), if any.
  const std::optional<base::Error>& failed() const { return state_->failed; }

  // Returns once the queue has room again (or a write failed).
  asio::awaitable<void> WaitForRoom() {
    while (state_->writing && !state_->failed && state_->pending.size() >= kMaxPendingBytes) {
      co_await Wake();
    }
  }

  // Returns once nothing is being written: everything queued is written or
  // a write failed. The descriptor is not touched after this.
  asio::awaitable<void> Drain() {
    while (state_->writing) co_await Wake();
  }

 private:
  struct State {
    State(asio::posix::stream_descriptor& o, WsConnection& c)
        : out(o), conn(c), woken(o.get_executor()) {}
    asio::posix::stream_descriptor& out;
    WsConnection& conn;
    std::string pending;
    bool writing = false;
    std::optional<base::Error> failed;
    asio::steady_timer woken;  // the reader waits on it; the writer cancels it
  };

  // Waits until the writer takes a batch or stops. Reader and writer share
  // one thread, so no wake-up falls between the reader's check and its wait.
  asio::awaitable<void> Wake() {
    state_->woken.expires_at(asio::steady_timer::time_point::max());
    co_await state_->woken.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  static void WakeReader(State& s) { s.woken.cancel(); }

  static asio::awaitable<void> Flush(std::shared_ptr<State> s) {
    std::string batch;
    while (!s->failed) {
      // Let the reader take the messages it already has before writing.
      size_t seen;
      do {
        seen = s->pending.size();
        co_await asio::post(s->out.get_executor(), asio::use_awaitable);
      } while (s->pending.size() != seen && s->pending.size() < kMaxPendingBytes);
      if (s->pending.empty()) break;
      batch.clear();
      batch.swap(s->pending);
      WakeReader(*s);
      auto [ec, n] = co_await asio::async_write(s->out, asio::buffer(batch),
                                                asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        std::string why = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                              ? "write |1: file already closed"
                              : PipeErrorText("write", "|1", ec.value());
        s->failed = base::Error::Wrap("write mcp stdin: " + why, base::Error(why));
        s->conn.Close();
      }
    }
    s->writing = false;
    WakeReader(*s);
  }

  std::shared_ptr<State> state_;
};

}  // namespace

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

namespace {

// What the logger writes for `lines`: each escaped, with its line feed.
size_t LogBytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& line : lines) n += base::EscapeLogLine(line).size() + 1;
  return n;
}

// The endpoint-to-child loop; the caller drains `child` after it.
asio::awaitable<base::Result<void>> ForwardInbound(Event& cancel, WsConnection& conn,
                                                   ChildInput& child, WriteLock& lock, bool debug,
                                                   bool audit, const BridgePolicy& policy,
                                                   RefusalBudget& budget) {
  for (;;) {
    if (cancel.fired() || child.failed()) co_return base::Result<void>();
    auto message = co_await conn.Read();
    if (!message) {
      co_return base::Fail(
          base::Error::Wrap("read websocket: " + message.error().message(), message.error()));
    }
    if (message->type != kTextMessage && message->type != kBinaryMessage) {
      if (debug) {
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
    if (debug) lines.push_back("<< ws " + trimForLog(policy.redactor().redactBridgePayload(payload)));
    if (audit) lines.push_back(BridgeAuditLine(policy.redactor(), "ws->mcp", in.message, in.verdict));
    std::string encoded;
    if (answer) {
      encoded = rpc::EncodeResponse(answer->response);
      if (debug) {
        lines.push_back(">> bridge-policy " +
                        trimForLog(policy.redactor().redactBridgePayload(encoded)));
      }
      if (!budget.Spend(LogBytes(lines))) {
        co_await lock.Lock();
        co_await conn.CloseWithCode(kPolicyViolation);
        lock.Unlock();
        co_return base::Fail(kTooManyRefusals);
      }
    }
    for (const std::string& line : lines) base::Log(line);

    if (answer) {
      std::vector<std::string> texts;
      texts.push_back(std::move(encoded) + '\n');
      auto sent = co_await SendTexts(conn, lock, texts);
      if (!sent) {
        co_return base::Fail(base::Error::Wrap(
            "write bridge policy response: " + sent.error().message(), sent.error()));
      }
    } else {
      child.Queue(std::get<Forward>(in.verdict).bytes);
      co_await child.WaitForRoom();
    }
  }
}

}  // namespace

asio::awaitable<base::Result<void>> forwardWebSocketToMCP(Event& cancel, WsConnection& conn,
                                                          asio::posix::stream_descriptor& child_in,
                                                          WriteLock& lock, bool debug, bool audit,
                                                          const BridgePolicy& policy,
                                                          RefusalBudget& budget) {
  ChildInput child(child_in, conn);
  auto r = co_await ForwardInbound(cancel, conn, child, lock, debug, audit, policy, budget);
  // Whatever ended the loop, the child's input is written or has failed
  // before the pump ends, so the descriptor is never used after it.
  co_await child.Drain();
  if (child.failed() && !cancel.fired()) co_return base::Fail(*child.failed());
  co_return r;
}

asio::awaitable<base::Result<void>> forwardMCPToWebSocket(Event& cancel,
                                                          asio::posix::stream_descriptor& child_out,
                                                          WsConnection& conn, WriteLock& lock,
                                                          bool debug, bool audit,
                                                          const BridgePolicy& policy) {
  LineReader reader(child_out, kMaxLineBytes, LineReader::Mode::Strict);
  std::vector<std::string> batch;
  for (;;) {
    auto line = co_await reader.Next();
    if (!line) {
      if (line.error().Is(&kEOFIdentity)) co_return base::Fail(line.error());
      co_return base::Fail(
          base::Error::Wrap("read mcp stdout: " + line.error().message(), line.error()));
    }
    if (cancel.fired()) co_return base::Result<void>();
    // The lines the child wrote together leave together.
    batch.clear();
    size_t bytes = 0;
    for (std::optional<Line> next = std::move(*line); next;
         next = bytes < kBatchBytes ? reader.TryNext() : std::nullopt) {
      if (next->text.empty()) continue;
      std::string debug_text;
      Verdict verdict = Forward{policy.filterOutbound(next->text, debug ? &debug_text : nullptr)};
      std::string& out = std::get<Forward>(verdict).bytes;
      if (debug) base::Log(">> mcp " + trimForLog(debug_text));
      if (audit) {
        logBridgeAudit(policy.redactor(), "mcp->ws", MessageSummary(next->text), verdict);
      }
      bytes += out.size();
      batch.push_back(std::move(out));
    }
    if (batch.empty()) continue;
    auto sent = co_await SendTexts(conn, lock, batch);
    if (!sent) {
      co_return base::Fail(
          base::Error::Wrap("write websocket: " + sent.error().message(), sent.error()));
    }
  }
}

}  // namespace bridge
