#include "bridge/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/duration.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "bridge/line_reader.h"
#include "bridge/pumps.h"
#include "bridge/websocket.h"

namespace bridge {
namespace {

using stream_descriptor = asio::posix::stream_descriptor;
using boost::system::error_code;

constexpr size_t kMaxStderrLine = 64 * 1024;

// What the session shares with its pumps, which may finish after it.
struct SessionState {
  explicit SessionState(asio::any_io_executor ex)
      : in(ex), out(ex), lock(ex), done(ex) {}
  stream_descriptor in;
  stream_descriptor out;
  WriteLock lock;
  Event done;  // fired by the first pump to end
  std::optional<base::Result<void>> result;

  void Finish(base::Result<void> r) {
    if (result) return;  // the second pump's result is dropped
    result = std::move(r);
    done.Fire();
  }
};

// Closes our ends of the child's input and output however the session is
// left, so that pumps still holding the state see them closed.
struct PipeGuard {
  std::shared_ptr<SessionState> state;
  ~PipeGuard() {
    error_code ec;
    state->in.close(ec);
    state->out.close(ec);
  }
};

struct ConnectionGuard {
  std::shared_ptr<WsConnection> conn;
  ~ConnectionGuard() { conn->Close(); }
};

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

}  // namespace

bool isAuthError(int http_status) { return http_status == 401 || http_status == 403; }

std::chrono::nanoseconds NextReconnectDelay(std::chrono::nanoseconds delay,
                                            std::chrono::nanoseconds max) {
  return delay > max / 2 ? max : delay * 2;
}

asio::awaitable<void> logLines(std::string prefix, std::shared_ptr<stream_descriptor> in,
                               redact::Redactor redactor) {
  LineReader reader(*in, kMaxStderrLine, LineReader::Mode::Truncate);
  for (;;) {
    auto line = co_await reader.Next();
    if (!line) break;
    // The child may print what it was given, a credential included.
    base::Log(prefix + ": " + redactor.redactBridgeString(line->text) +
              (line->truncated ? "..." : ""));
  }
  error_code ec;
  in->close(ec);
}

asio::awaitable<SessionEnd> runBridgeOnce(Event& cancel, const SessionSettings& s,
                                          RefusalBudget& budget) {
  auto ex = co_await asio::this_coro::executor;
  auto started = StartChild(s);
  if (!started) co_return Lost(started.error());
  // Killed and reaped however the session is left; its pipes go first.
  base::Child child = std::move(*started);

  auto state = std::make_shared<SessionState>(ex);
  auto err = std::make_shared<stream_descriptor>(ex);
  error_code ec;
  state->in.assign(child.ReleaseIn(), ec);
  state->out.assign(child.ReleaseOut(), ec);
  err->assign(child.ReleaseErr(), ec);
  PipeGuard pipe_guard{state};
  // A fired cancellation kills the child at once, wherever the session is.
  Event::Hook kill_hook = cancel.OnFire([&child] { child.Kill(); });

  asio::co_spawn(ex, logLines("mcp stderr", err, s.policy->redactor()), asio::detached);

  auto dialed = co_await dialWebSocket(s.endpoint, cancel, s.dial_timeout);
  if (cancel.fired()) co_return SessionEnd{};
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
  std::shared_ptr<WsConnection> conn = *dialed;
  ConnectionGuard conn_guard{conn};
  const auto connected_at = s.now();

  base::Log("connected to XiaoZhi MCP endpoint");
  base::Log("started local MCP server: " + s.command + " " + base::Join(s.args, " "));
  base::Log("bridge policy: allowed tools=" + base::Join(s.policy->visibleToolNames(), ",") +
            " allow_agent_messages=" + (s.policy->allowAgentMessages() ? "true" : "false"));

  const SessionSettings* settings = &s;
  Event* run_cancel = &cancel;
  RefusalBudget* run_budget = &budget;
  asio::co_spawn(
      ex,
      [state, conn, settings, run_cancel, run_budget]() -> asio::awaitable<void> {
        state->Finish(co_await forwardWebSocketToMCP(*run_cancel, *conn, state->in, state->lock,
                                                     settings->debug, settings->audit,
                                                     *settings->policy, *run_budget));
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [state, conn, settings, run_cancel]() -> asio::awaitable<void> {
        state->Finish(co_await forwardMCPToWebSocket(*run_cancel, state->out, *conn, state->lock,
                                                     settings->debug, settings->audit,
                                                     *settings->policy));
      },
      asio::detached);

  Event::Hook end_hook = cancel.OnFire([state] { state->done.Fire(); });
  co_await state->done.Wait();
  if (cancel.fired()) co_return SessionEnd{};
  SessionEnd end;
  if (state->result && !*state->result) {
    end = Lost(state->result->error());
  } else {
    // A pump ends without an error only when the run is cancelled.
    end = Lost(base::Error("bridge session ended without a cause"));
  }
  end.connected_for = s.now() - connected_at;
  co_return end;
}

asio::awaitable<base::Result<void>> runBridgeWithReconnect(Event& cancel,
                                                           const SessionSettings& s,
                                                           bool reconnect) {
  auto ex = co_await asio::this_coro::executor;
  std::chrono::nanoseconds delay = s.first_delay;
  int attempt = 0;
  RefusalBudget budget;
  for (;;) {
    SessionEnd end = co_await runBridgeOnce(cancel, s, budget);
    if (end.kind == SessionEndKind::kCancelled || cancel.fired()) co_return base::Result<void>();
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
    {
      Event::Hook hook = cancel.OnFire([&timer] { timer.cancel(); });
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (cancel.fired()) co_return base::Result<void>();
    delay = NextReconnectDelay(delay, s.max_delay);
  }
}

}  // namespace bridge
