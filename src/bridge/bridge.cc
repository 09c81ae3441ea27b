/*
 * Turns the bridge role's arguments into SessionSettings and runs the reconnecting session on an
 * io_context until it ends or SIGINT or SIGTERM arrives. RunBridge settles the endpoint and the
 * child command first, so a refused URL ends the process before a coroutine starts. The run then
 * races the signal wait, and its outcome travels as a base::Result through the completion handler
 * into a local of RunBridge, which ends the process on failure.
 */
#include "bridge/bridge.h"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "base/flags.h"
#include "base/log.h"
#include "bridge/child_command.h"
#include "bridge/endpoint.h"
#include "bridge/policy.h"
#include "bridge/session.h"
#include "redact/redact.h"

namespace bridge {
namespace {

using namespace asio::experimental::awaitable_operators;

// The run; an exception out of it (never expected) is its error.
asio::awaitable<base::Result<void>> RunCaught(const SessionSettings& settings, bool reconnect) {
  try {
    // The co_await has to sit inside the try, since an exception from the run surfaces there.
    co_return co_await runBridgeWithReconnect(settings, reconnect);
  } catch (const std::exception&) {
    co_return base::Fail("bridge stopped by an internal error");
  }
}

// The run until it ends or `signals` fires, which cancels it: a clean end.
asio::awaitable<base::Result<void>> RunUntilSignalled(const SessionSettings& settings,
                                                      bool reconnect, asio::signal_set& signals) {
  // The || finishes when one side succeeds and cancels the other. A side that throws is no
  // success, so an exception let out of the run would leave this waiting for a signal; RunCaught
  // makes it a value instead. Index 0 is the run, index 1 the signal.
  auto ended = co_await (RunCaught(settings, reconnect) || signals.async_wait(asio::use_awaitable));
  if (ended.index() == 1) co_return base::Result<void>();
  co_return std::get<0>(std::move(ended));
}

}  // namespace

void RunBridge(const std::vector<std::string>& args) {
  // HOME is read once: the redaction of every line of the run uses it.
  redact::Redactor redactor = redact::Redactor::FromEnvironment();
  base::FlagSet flags("bridge", redactor.StringFunction());
  std::string* ws = flags.String("ws", "", "full XiaoZhi MCP WebSocket URL from the Android app");
  std::string* mcp_command =
      flags.String("mcp-command", "", "local MCP server command; defaults to this binary");
  std::string* mcp_args =
      flags.String("mcp-args", "serve", "local MCP server args, separated by spaces");
  bool* debug = flags.Bool("debug", false, "log JSON-RPC traffic without the WebSocket token");
  bool* audit = flags.Bool("audit", false,
                           "log redacted summaries of MCP traffic crossing the XiaoZhi bridge");
  bool* reconnect =
      flags.Bool("reconnect", true, "automatically reconnect when the WebSocket closes");
  bool* allow_agent_messages = flags.Bool("allow-agent-messages", false,
                                          "allow XiaoZhi to message existing idle Herdr agents");
  flags.ParseOrExit(args);

  std::string stored;
  // Only an empty --ws consults the keyring. A blank one, say two spaces, skips it, is trimmed to
  // "" below and ends with the missing-URL message.
  if (ws->empty()) {
    auto loaded = loadStoredXiaoZhiURL();
    if (!loaded) base::Fatal(loaded.error().message());
    stored = *loaded;
  }
  auto endpoint = xiaoZhiEndpoint(firstNonEmpty({*ws, stored}));
  if (!endpoint) base::Fatal(endpoint.error().message());
  std::string command = firstNonEmpty({*mcp_command, defaultSelfCommand()});

  // settings points at policy and the coroutine takes settings by reference, so both must outlive
  // the block that owns io.
  BridgePolicy policy = newBridgePolicy(*allow_agent_messages, redactor);
  SessionSettings settings;
  settings.endpoint = std::move(*endpoint);
  settings.command = command;
  settings.args = splitArgs(*mcp_args);
  settings.debug = *debug;
  settings.audit = *audit;
  settings.policy = &policy;

  // Stays empty until the completion handler runs, which tells a run that never reported from one
  // that failed.
  std::optional<base::Result<void>> result;
  {
    asio::io_context io(1);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::co_spawn(io, RunUntilSignalled(settings, *reconnect, signals),
                   [&](std::exception_ptr e, base::Result<void> r) {
                     if (e) {
                       result = base::Fail("bridge stopped by an internal error");
                     } else {
                       result = std::move(r);
                     }
                     boost::system::error_code ignored;
                     signals.cancel(ignored);
                     signals.clear(ignored);
                     // Makes run() return even when other work is still queued on io.
                     io.stop();
                   });
    io.run();
  }
  if (!result) base::Fatal("bridge stopped by an internal error");
  if (!*result) base::Fatal(result->error().message());
}

}  // namespace bridge
