#include "bridge/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge_test_util.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
namespace websocket = boost::beast::websocket;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One unmasked server frame.
std::string Frame(int opcode, const std::string& payload, int first_bits = 0x80) {
  std::string out(1, static_cast<char>(first_bits | opcode));
  size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  return out + payload;
}

// A loopback server that completes the opening handshake, sends `bytes` as
// they are, reads the client's answering close frame and then waits for the
// client to end TCP. It never closes TCP itself while alive.
class RawServer {
 public:
  RawServer(asio::io_context& io, std::string bytes)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, Serve(std::move(bytes)), asio::detached);
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/?token=t";
  }
  std::optional<int> close_code;  // of the client's close frame
  bool saw_eof = false;           // the client ended TCP

 private:
  asio::awaitable<void> Serve(std::string bytes) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    ws_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
    auto [aec] = co_await ws_->async_accept(kAwait);
    if (aec) co_return;
    tcp::socket& s = ws_->next_layer();
    co_await asio::async_write(s, asio::buffer(bytes), kAwait);
    // A client frame: two header bytes (short length), the mask, the payload.
    unsigned char head[6];
    auto [hec, hn] = co_await asio::async_read(s, asio::buffer(head), kAwait);
    if (hec || (head[0] & 0x0f) != 8 || (head[1] & 0x7f) < 2) co_return;
    std::string payload((head[1] & 0x7f), '\0');
    auto [pec, pn] = co_await asio::async_read(s, asio::buffer(payload), kAwait);
    if (pec) co_return;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(head[2 + i % 4]);
    close_code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    char sink[4096];
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), kAwait);
      if (rec) {
        saw_eof = rec == asio::error::eof;
        co_return;
      }
    }
  }

  tcp::acceptor acceptor_;
  std::unique_ptr<websocket::stream<tcp::socket>> ws_;  // kept open until the server goes
};

// Dials `server`, reads one message and returns the result. A read still
// pending after 5s is stopped by closing the connection, so a hang shows as
// a wrong result rather than a stuck test.
base::Result<WsMessage> DialAndRead(asio::io_context& io, const RawServer& server) {
  return RunToEnd(io, [&]() -> asio::awaitable<base::Result<WsMessage>> {
    Event cancel(io.get_executor());
    auto dialed = co_await dialWebSocket(server.url(), cancel, 5s);
    if (!dialed) co_return base::Fail("dial: " + dialed.error().error.message());
    std::shared_ptr<WsConnection> conn = *dialed;
    asio::steady_timer watchdog(io, 5s);
    watchdog.async_wait([conn](boost::system::error_code ec) {
      if (!ec) conn->Close();
    });
    auto r = co_await conn->Read();
    watchdog.cancel();
    conn->Close();
    co_return r;
  }());
}

// Whatever ends the read on the endpoint's side, our close frame answers it
// and TCP is let go of without waiting for the endpoint, which here never
// closes its end.
TEST(WsConnectionTest, EndpointClosesOrBreaksTheProtocol) {
  const std::string too_big_header = Frame(2, "").substr(0, 1) + static_cast<char>(127) +
                                     std::string("\0\0\0\0\0\x10\0\x01", 8);  // 1 MiB + 1
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_error;
    int want_code;
  } cases[] = {
      {"normal close", Frame(8, "\x03\xe8"), "websocket: close 1000 (normal)", 1000},
      {"close with a reason", Frame(8, "\x0f\xa1" "bye"), "websocket: close 4001: bye", 4001},
      {"reserved bits", Frame(1, "{}", 0x80 | 0x40),
       "the WebSocket frame contained illegal reserved bits", 1002},
      {"masked frame", Frame(1, "").substr(0, 1) + "\x82" "abcd" "\x1a\x1c",
       "the WebSocket frame was masked", 1002},
      {"one-byte close payload", Frame(8, "\x03"),
       "the WebSocket close frame payload size was invalid", 1002},
      {"message over 1 MiB", too_big_header,
       "the WebSocket message exceeded the locally configured limit", 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RawServer server(io, c.bytes);
    auto r = DialAndRead(io, server);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want_error);
    EXPECT_EQ(server.close_code, c.want_code);
    EXPECT_TRUE(server.saw_eof);
  }
}

TEST(WsConnectionTest, MessageOfExactly1MiBIsRead) {
  asio::io_context io;
  std::string payload(1024 * 1024, 'x');
  RawServer server(io, Frame(1, payload.substr(0, 1000), 0) + Frame(0, payload.substr(1000)));
  auto r = DialAndRead(io, server);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->type, kTextMessage);
  EXPECT_EQ(r->payload.size(), payload.size());
}

}  // namespace
}  // namespace bridge
