#include "bridge/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "base/duration.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "bridge/pumps.h"
#include "bridge/websocket.h"

namespace bridge {
namespace {

using namespace asio::experimental::awaitable_operators;
using stream_descriptor = asio::posix::stream_descriptor;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The most of the child's standard error read at the session's end: what a
// pipe holds at the most, so that a grandchild that writes on cannot hold
// the session.
constexpr size_t kStderrRestBytes = 1024 * 1024;

// Starts the child with pipes on all three standard streams, in a process
// group of its own: Ctrl-C in the pane reaches only us, and we end the
// session ourselves instead of finding the child gone.
base::Result<base::Child> StartChild(const SessionSettings& s) {
  std::string path = s.command;
  if (path.find('/') == std::string::npos) {
    auto found = base::LookPath(path);
    if (!found) {
      return base::Fail("exec: " + base::Quote(path) + ": executable file not found in $PATH");
    }
    path = *found;
  }
  std::vector<std::string> argv{s.command};
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  return base::Spawn(path, argv,
                     {.in = base::Stdio::Pipe,
                      .out = base::Stdio::Pipe,
                      .err = base::Stdio::Pipe,
                      .own_process_group = true});
}

// A session lost to `error`: the next dial may go better.
SessionEnd Lost(base::Error error) {
  return SessionEnd{.kind = SessionEndKind::kLost, .error = std::move(error)};
}

// True once the run is cancelled, given the calling coroutine's
// cancellation state (co_await asio::this_coro::cancellation_state, which
// reads it even then, where awaiting anything else would throw).
bool RunCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

void LogLine(std::string_view prefix, const Line& line, const redact::Redactor& redactor) {
  // The child may print what it was given, a credential included.
  base::Log(std::string(prefix) + ": " + redactor.redactBridgeString(line.text) +
            (line.truncated ? "..." : ""));
}

// Logs the child's standard error while the session lasts; the end of the
// pipe does not end the session.
asio::awaitable<SessionEnd> LogChildErrors(LineReader& in, const redact::Redactor& redactor) {
  co_await logLines("mcp stderr", in, redactor);
  co_await UntilCancelled();
  co_return SessionEnd{};
}

// The session once its child runs: the dial, then the relay.
asio::awaitable<SessionEnd> DialAndRelay(const SessionSettings& s, RefusalBudget& budget,
                                         stream_descriptor& child_in,
                                         stream_descriptor& child_out) {
  auto dialed = co_await dialWebSocket(s.endpoint, s.dial_timeout);
  if (!dialed) {
    const DialFailure& f = dialed.error();
    std::string text = "websocket dial failed: " + f.error.message();
    if (!f.status.empty()) text += "; status=" + f.status;
    SessionEnd end = Lost(base::Error::Wrap(text, f.error));
    end.http_status = f.http_status;
    if (isAuthError(f.http_status)) end.kind = SessionEndKind::kRefused;
    if (f.unusable_url) end.kind = SessionEndKind::kUnusableURL;
    co_return end;
  }
  std::shared_ptr<WsConnection> conn = std::move(*dialed);
  const auto connected_at = s.now();

  base::Log("connected to XiaoZhi MCP endpoint");
  base::Log("started local MCP server: " + s.command + " " + base::Join(s.args, " "));
  base::Log("bridge policy: allowed tools=" + base::Join(s.policy->visibleToolNames(), ",") +
            " allow_agent_messages=" + (s.policy->allowAgentMessages() ? "true" : "false"));

  RelayOptions options{.policy = *s.policy, .debug = s.debug, .audit = s.audit};
  base::Result<void> ended = co_await Relay(*conn, child_in, child_out, options, budget);
  conn->Close();
  // The relay ends only by an error (or by cancellation, which the caller
  // tells apart).
  SessionEnd end = Lost(ended ? base::Error("bridge session ended without a cause") : ended.error());
  end.connected_for = s.now() - connected_at;
  co_return end;
}

// How the parts of a session ended: the session's end, or the exception the
// run's cancellation may come as (kept, so that the child's last lines are
// still logged).
struct Parts {
  SessionEnd end;
  std::exception_ptr failure;
};

asio::awaitable<Parts> RunParts(LineReader& errors, const redact::Redactor& redactor,
                                const SessionSettings& s, RefusalBudget& budget,
                                stream_descriptor& child_in, stream_descriptor& child_out) {
  try {
    auto ended =
        co_await (LogChildErrors(errors, redactor) || DialAndRelay(s, budget, child_in, child_out));
    // The logger ends only when the session is over.
    if (ended.index() == 0) co_return Parts{};
    co_return Parts{.end = std::get<1>(std::move(ended)), .failure = nullptr};
  } catch (...) {
    co_return Parts{.end = {}, .failure = std::current_exception()};
  }
}

}  // namespace

bool isAuthError(int http_status) { return http_status == 401 || http_status == 403; }

std::chrono::nanoseconds NextReconnectDelay(std::chrono::nanoseconds delay,
                                            std::chrono::nanoseconds max) {
  return delay > max / 2 ? max : delay * 2;
}

asio::awaitable<void> logLines(std::string_view prefix, LineReader& in,
                               const redact::Redactor& redactor) {
  for (;;) {
    auto line = co_await in.Next();
    if (!line) break;
    LogLine(prefix, *line, redactor);
  }
}

asio::awaitable<SessionEnd> runBridgeOnce(const SessionSettings& s, RefusalBudget& budget) {
  auto ex = co_await asio::this_coro::executor;
  auto started = StartChild(s);
  if (!started) co_return Lost(started.error());
  // Killed and reaped however the session is left, after our ends of its
  // pipes are closed (they are destroyed first).
  base::Child child = std::move(*started);
  stream_descriptor in(ex), out(ex), err(ex);
  error_code ec;
  in.assign(child.ReleaseIn(), ec);
  out.assign(child.ReleaseOut(), ec);
  err.assign(child.ReleaseErr(), ec);
  const redact::Redactor& redactor = s.policy->redactor();
  LineReader errors(err, kMaxStderrLineBytes, LineReader::Mode::Truncate);

  Parts ended = co_await RunParts(errors, redactor, s, budget, in, out);
  // What the child wrote to its standard error before the end is shown too.
  for (const Line& line : errors.TakeRest(kStderrRestBytes)) LogLine("mcp stderr", line, redactor);
  if (RunCancelled(co_await asio::this_coro::cancellation_state)) co_return SessionEnd{};
  if (ended.failure) std::rethrow_exception(ended.failure);
  co_return std::move(ended.end);
}

asio::awaitable<base::Result<void>> runBridgeWithReconnect(const SessionSettings& s,
                                                           bool reconnect) {
  auto ex = co_await asio::this_coro::executor;
  std::chrono::nanoseconds delay = s.first_delay;
  int attempt = 0;
  RefusalBudget budget;
  for (;;) {
    SessionEnd end = co_await runBridgeOnce(s, budget);
    if (end.kind == SessionEndKind::kCancelled) co_return base::Result<void>();
    const base::Error& error = *end.error;
    // Waiting mends neither refused credentials nor a URL the dial cannot use.
    if (!reconnect || end.kind != SessionEndKind::kLost) co_return base::Fail(error);
    // A long session shows the endpoint was fine; only drops in quick
    // succession need the growing waits.
    if (end.connected_for >= s.reset_after) {
      delay = s.first_delay;
      attempt = 0;
    }
    ++attempt;
    base::Log("connection ended: " + error.message());
    base::Log("reconnecting in " + base::FormatDuration(delay) + " (attempt " +
              std::to_string(attempt) + ")");
    asio::steady_timer timer(ex, delay);
    co_await timer.async_wait(kAwait);
    if (RunCancelled(co_await asio::this_coro::cancellation_state)) co_return base::Result<void>();
    delay = NextReconnectDelay(delay, s.max_delay);
  }
}

}  // namespace bridge
