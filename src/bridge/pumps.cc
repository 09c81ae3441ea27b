#include "bridge/pumps.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "bridge/audit.h"
#include "bridge/line_reader.h"
#include "bridge/redact.h"

namespace bridge {
namespace {

constexpr size_t kLogBytes = 500;

// Holds the write lock for one send.
asio::awaitable<base::Result<void>> SendText(WsConnection& conn, WriteLock& lock,
                                             std::string_view text) {
  co_await lock.Lock();
  auto r = co_await conn.WriteText(text);
  lock.Unlock();
  co_return r;
}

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

asio::awaitable<base::Result<void>> forwardWebSocketToMCP(Event& cancel, WsConnection& conn,
                                                          asio::posix::stream_descriptor& child_in,
                                                          WriteLock& lock, bool debug, bool audit,
                                                          const BridgePolicy& policy) {
  for (;;) {
    if (cancel.fired()) co_return base::Result<void>();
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
    BridgePolicy::Inbound in = policy.filterInbound(payload);
    if (debug) base::Log("<< ws " + trimForLog(redactBridgePayload(payload)));
    if (audit) logBridgeAudit("ws->mcp", payload, in.response, in.forward, in.forwarded);

    if (in.response) {
      std::string encoded = rpc::EncodeResponse(*in.response);
      if (debug) base::Log(">> bridge-policy " + trimForLog(redactBridgePayload(encoded)));
      encoded += '\n';
      auto sent = co_await SendText(conn, lock, encoded);
      if (!sent) {
        co_return base::Fail(base::Error::Wrap(
            "write bridge policy response: " + sent.error().message(), sent.error()));
      }
    }
    if (in.forwarded) {
      in.forward += '\n';
      auto [ec, n] = co_await asio::async_write(child_in, asio::buffer(in.forward),
                                                asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        std::string why = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                              ? "write |1: file already closed"
                              : PipeErrorText("write", "|1", ec.value());
        co_return base::Fail(base::Error::Wrap("write mcp stdin: " + why, base::Error(why)));
      }
    }
  }
}

asio::awaitable<base::Result<void>> forwardMCPToWebSocket(Event& cancel,
                                                          asio::posix::stream_descriptor& child_out,
                                                          WsConnection& conn, WriteLock& lock,
                                                          bool debug, bool audit,
                                                          const BridgePolicy& policy) {
  LineReader reader(child_out, kMaxLineBytes, LineReader::Mode::Strict);
  for (;;) {
    auto line = co_await reader.Next();
    if (!line) {
      if (line.error().Is(&kEOFIdentity)) co_return base::Fail(line.error());
      co_return base::Fail(
          base::Error::Wrap("read mcp stdout: " + line.error().message(), line.error()));
    }
    if (cancel.fired()) co_return base::Result<void>();
    if (line->text.empty()) continue;
    std::string out = policy.filterOutbound(line->text);
    if (debug) base::Log(">> mcp " + trimForLog(redactBridgePayload(out)));
    if (audit) logBridgeAudit("mcp->ws", line->text, std::nullopt, out, true);
    auto sent = co_await SendText(conn, lock, out);
    if (!sent) {
      co_return base::Fail(
          base::Error::Wrap("write websocket: " + sent.error().message(), sent.error()));
    }
  }
}

}  // namespace bridge
