// The WebSocket client connection to the XiaoZhi endpoint (RFC 6455 over TCP
// or TLS). Pings are answered with pongs and a close from the endpoint with a
// close of the same code while a read is pending; a frame that breaks the
// protocol is answered with close 1002, a message over 1 MiB with close 1009.
// After such a close the endpoint has half a second to close TCP before the
// connection is dropped. TCP keepalive ends a connection whose peer vanished
// within about a minute. Errors never hold the URL. Sockets are close-on-exec
// from their creation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/endpoint.h"

namespace bridge {

namespace asio = boost::asio;

// Message kinds by their RFC 6455 opcodes.
constexpr int kTextMessage = 1;
constexpr int kBinaryMessage = 2;

struct WsMessage {
  int type = kTextMessage;
  std::string payload;
};

// One open connection. At most one Read and one WriteText, WriteTexts or
// CloseWithCode may be pending at a time (the relay has one writer). Every
// operation ends promptly when cancelled; the connection is of no further
// use then.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next complete data message, all frames joined. Fails with
  // "websocket: close CODE (TEXT)" when the endpoint closes, and with a
  // sentence naming the fault after a protocol error or a message too big.
  virtual asio::awaitable<base::Result<WsMessage>> Read() = 0;
  // Sends `text` as one text message.
  virtual asio::awaitable<base::Result<void>> WriteText(std::string_view text) = 0;
  // Sends each of `texts` as one text message, in order, stopping at the
  // first failure. A connection may put them on the wire together.
  virtual asio::awaitable<base::Result<void>> WriteTexts(const std::vector<std::string>& texts);
  // Closes the network connection without a close frame; pending operations
  // fail. Safe to call more than once.
  virtual void Close() = 0;
  // Sends a close frame with `code`, gives the endpoint half a second to
  // answer it, and closes the network connection. Never fails. Counts as a
  // send, and no Read may be pending.
  virtual asio::awaitable<void> CloseWithCode(int code);
};

struct DialFailure {
  base::Error error;
  std::string status;   // "401 Unauthorized" when a non-101 response came, else ""
  int http_status = 0;  // that response's status code; 0 when none came
  // The URL cannot be dialled at all (malformed, or a port past 65535): no
  // wait mends it, unlike a network that is down.
  bool unusable_url = false;
};

// Dials `endpoint`: no proxy, no headers beyond
// the handshake's own, wss with the system's trust store, SNI and host-name
// checks. The name lookup, connecting, TLS and the upgrade share `timeout`.
// Cancelled, the dial stops at once, a name lookup under way included (it
// is left to run out on its lookup thread). The socket is close-on-exec from
// its creation, so no child ever holds it.
asio::awaitable<std::expected<std::shared_ptr<WsConnection>, DialFailure>> dialWebSocket(
    const Endpoint& endpoint, std::chrono::steady_clock::duration timeout);

}  // namespace bridge
