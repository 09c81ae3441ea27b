#include "bridge/websocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge/run_to_end.h"
#include "support/net/loopback_server.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using testkit::Connection;
using testkit::FrameBytes;
using testkit::LoopbackServer;
using testkit::Received;

// The endpoint of `url` as the bridge's start-up check makes it.
Endpoint EndpointOf(const std::string& url) { return xiaoZhiEndpoint(url).value(); }

// A loopback endpoint that completes the opening handshake, sends `bytes` as
// they are, reads the client's answering close frame and then waits for the
// client to end TCP. It never closes TCP itself while it waits.
struct RawEndpoint {
  explicit RawEndpoint(std::string bytes)
      : server([this, bytes](const Received& r, Connection& c) {
          if (!c.AcceptWebSocket(r) || !c.Send(bytes)) return;
          auto frame = c.ReadFrame();
          if (frame && frame->opcode == 8 && frame->payload.size() >= 2) {
            close_code = static_cast<unsigned char>(frame->payload[0]) << 8 |
                         static_cast<unsigned char>(frame->payload[1]);
          }
          saw_eof = c.WaitForEnd();
        }) {}
  std::string url() const { return "ws://" + server.hostPort() + "/?token=t"; }

  // Read once server.WaitHandled(1) has returned.
  std::optional<int> close_code;  // of the client's close frame
  bool saw_eof = false;           // the client ended TCP
  LoopbackServer server;
};

// Dials `endpoint`, reads one message and returns the result. A read still
// pending after 5s is stopped by closing the connection, so a hang shows as
// a wrong result rather than a stuck test.
base::Result<WsMessage> DialAndRead(asio::io_context& io, const RawEndpoint& endpoint) {
  return testkit::RunToEnd(io, [&]() -> asio::awaitable<base::Result<WsMessage>> {
    auto dialed = co_await dialWebSocket(EndpointOf(endpoint.url()), 5s);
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
  const std::string too_big_header = FrameBytes(2, "").substr(0, 1) + static_cast<char>(127) +
                                     std::string("\0\0\0\0\0\x10\0\x01", 8);  // 1 MiB + 1
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_error;
    int want_code;
  } cases[] = {
      {"normal close", FrameBytes(8, "\x03\xe8"), "websocket: close 1000 (normal)", 1000},
      {"close with a reason", FrameBytes(8, "\x0f\xa1" "bye"), "websocket: close 4001: bye", 4001},
      {"reserved bits", FrameBytes(1, "{}", 0x80 | 0x40),
       "the WebSocket frame contained illegal reserved bits", 1002},
      {"masked frame", FrameBytes(1, "").substr(0, 1) + "\x82" "abcd" "\x1a\x1c",
       "the WebSocket frame was masked", 1002},
      {"one-byte close payload", FrameBytes(8, "\x03"),
       "the WebSocket close frame payload size was invalid", 1002},
      {"message over 1 MiB", too_big_header,
       "the WebSocket message exceeded the locally configured limit", 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RawEndpoint endpoint(c.bytes);
    auto r = DialAndRead(io, endpoint);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want_error);
    ASSERT_TRUE(endpoint.server.WaitHandled(1));
    EXPECT_EQ(endpoint.close_code, c.want_code);
    EXPECT_TRUE(endpoint.saw_eof);
  }
}

TEST(WsConnectionTest, MessageOfExactly1MiBIsRead) {
  asio::io_context io;
  std::string payload(1024 * 1024, 'x');
  RawEndpoint endpoint(FrameBytes(1, payload.substr(0, 1000), 0) + FrameBytes(0, payload.substr(1000)));
  auto r = DialAndRead(io, endpoint);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->type, kTextMessage);
  EXPECT_EQ(r->payload.size(), payload.size());
}

// A wss dial checks the endpoint's certificate against the system's trust
// store for the host the URL names: one that nobody the system trusts
// vouches for is refused, before the upgrade is sent. A name goes out as the
// server name, an address does not.
TEST(DialWebSocketTest, WssRefusesACertificateTheSystemDoesNotTrust) {
  testkit::TLSIdentity identity("DNS:localhost,IP:127.0.0.1");
  struct Case {
    const char* host;
    const char* server_name;
  } cases[] = {{"127.0.0.1", ""}, {"localhost", "localhost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    LoopbackServer server([](const Received&, Connection&) {}, {.tls = &identity});
    asio::io_context io;
    auto dialed = testkit::RunToEnd(io, [&]() -> asio::awaitable<std::string> {
      std::string url = "wss://" + std::string(c.host) + ":" + std::to_string(server.port()) +
                        "/?token=t";
      auto r = co_await dialWebSocket(EndpointOf(url), 5s);
      if (r) (*r)->Close();
      co_return r ? "connected" : r.error().error.message();
    }());
    EXPECT_EQ(dialed, "tls: failed to verify certificate: x509: self-signed certificate");
    ASSERT_TRUE(server.WaitHandled(1));
    EXPECT_EQ(server.serverNames(), std::vector<std::string>{c.server_name});
    EXPECT_TRUE(server.requests().empty());
  }
}

// Our descriptors of sockets whose peer is `port` on the loopback address.
std::vector<int> SocketsTo(int port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == port) out.push_back(fd);
  }
  return out;
}

// The connection's socket is close-on-exec from the start, over TCP and over
// TLS alike: a child started while it is open (the next session's, or one of
// another thread) never holds the endpoint's connection.
TEST(DialWebSocketTest, TheSocketIsCloseOnExec) {
  testkit::TLSIdentity identity("DNS:localhost,IP:127.0.0.1");
  char trust[] = "/tmp/tovrik-trust-XXXXXX";
  int trust_fd = mkstemp(trust);
  ASSERT_GE(trust_fd, 0);
  ASSERT_EQ(write(trust_fd, identity.pem().data(), identity.pem().size()),
            static_cast<ssize_t>(identity.pem().size()));
  close(trust_fd);
  const char* saved = getenv("SSL_CERT_FILE");
  std::optional<std::string> saved_trust = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("SSL_CERT_FILE", trust, 1);

  const testkit::TLSIdentity* identities[] = {nullptr, &identity};
  for (const testkit::TLSIdentity* tls : identities) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    LoopbackServer server(
        [](const Received& r, Connection& c) {
          if (c.AcceptWebSocket(r)) c.WaitForEnd();
        },
        {.tls = tls});
    asio::io_context io;
    std::string url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" +
                      std::to_string(server.port()) + "/?token=t";
    auto flags = testkit::RunToEnd(io, [&]() -> asio::awaitable<std::vector<int>> {
      auto r = co_await dialWebSocket(EndpointOf(url), 5s);
      std::vector<int> got;
      if (!r) {
        ADD_FAILURE() << r.error().error.message();
        co_return got;
      }
      for (int fd : SocketsTo(server.port())) got.push_back(fcntl(fd, F_GETFD));
      (*r)->Close();
      co_return got;
    }());
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0] & FD_CLOEXEC, FD_CLOEXEC);
  }

  if (saved_trust) {
    setenv("SSL_CERT_FILE", saved_trust->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  unlink(trust);
}

}  // namespace
}  // namespace bridge
