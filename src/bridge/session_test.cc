#include "bridge/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "base/duration.h"
#include "base/utf8.h"
#include "bridge/bridge_test_util.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

TEST(IsAuthErrorTest, LooksFor401And403Texts) {
  struct Case {
    std::optional<std::string> text;
    bool want;
  } cases[] = {
      {std::nullopt, false},
      {"websocket dial failed: websocket: bad handshake; status=401 Unauthorized", true},
      {"websocket dial failed: websocket: bad handshake; status=403 Forbidden", true},
      {"websocket dial failed: websocket: bad handshake; status=404 Not Found", false},
      {"401 unauthorized", false},
      {"status=401", false},
      {"read websocket: EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    std::optional<base::Error> e;
    if (c.text) e.emplace(*c.text);
    EXPECT_EQ(isAuthError(e ? &*e : nullptr), c.want);
  }
}

TEST(ReconnectDelayTest, DoublesUpToTenMinutes) {
  std::vector<std::string> got;
  std::chrono::nanoseconds d = 1s;
  for (int i = 0; i < 13; ++i) {
    got.push_back(base::FormatDuration(d));
    d = nextReconnectDelay(d, 10min);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "1m4s", "2m8s",
                                           "4m16s", "8m32s", "10m0s", "10m0s", "10m0s"}));
}

// A loopback HTTP server that answers every upgrade with a fixed response
// (or never, when `response` is empty) and keeps the requests it got.
class HandshakeServer {
 public:
  HandshakeServer(asio::io_context& io, std::string response)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        response_(std::move(response)) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  std::string url(const std::string& path = "/mcp/?token=secret-token") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  void Stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : sockets_) s->close(ec);
  }
  std::vector<std::string> requests;

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      sockets_.push_back(s);
      asio::streambuf buf;
      auto [rec, n] = co_await asio::async_read_until(*s, buf, "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
      if (rec) continue;
      requests.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      if (response_.empty()) continue;  // hold the connection, answer nothing
      co_await asio::async_write(*s, asio::buffer(response_), asio::as_tuple(asio::use_awaitable));
      s->close();
    }
  }
  tcp::acceptor acceptor_;
  std::string response_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

// A loopback WebSocket server that keeps its n-th connection open for
// holds[n] and then closes it normally (later connections: at once).
class ClosingServer {
 public:
  ClosingServer(asio::io_context& io, std::vector<std::chrono::milliseconds> holds)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        holds_(std::move(holds)) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/?token=t";
  }
  void Stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  asio::awaitable<void> Serve() {
    for (size_t n = 0;; ++n) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto hold = n < holds_.size() ? holds_[n] : 0ms;
      asio::co_spawn(acceptor_.get_executor(), Hold(std::move(socket), hold), asio::detached);
    }
  }
  static asio::awaitable<void> Hold(tcp::socket socket, std::chrono::milliseconds hold) {
    namespace websocket = boost::beast::websocket;
    constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
    websocket::stream<tcp::socket> ws(std::move(socket));
    auto [aec] = co_await ws.async_accept(kAwait);
    if (aec) co_return;
    asio::steady_timer timer(ws.get_executor(), hold);
    co_await timer.async_wait(kAwait);
    co_await ws.async_close(websocket::close_code::normal, kAwait);
  }
  tcp::acceptor acceptor_;
  std::vector<std::chrono::milliseconds> holds_;
};

class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    settings_.command = "/bin/sh";
    // The child notes its pid so the test can see it was reaped.
    settings_.args = {"-c", "echo child-up >&2; exec sleep 60"};
    settings_.policy = &policy_;
    settings_.first_delay = 1ms;
    settings_.max_delay = 4ms;
  }

  // True when the child the session started is gone: killed and reaped, so
  // this process has no child left, not even a zombie.
  bool ChildGone() {
    int status;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
  }

  asio::io_context io_;
  BridgePolicy policy_ = newBridgePolicy(false, Redactor("/home/user"));
  SessionSettings settings_;
};

TEST_F(SessionTest, DialAnswered401FailsWithItsStatusAndReapsTheChild) {
  HandshakeServer server(io_, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  settings_.url = server.url();
  Event cancel(io_.get_executor());
  LogCapture log;
  base::Result<void> r = base::Fail("not run");
  asio::co_spawn(io_, runBridgeOnce(cancel, settings_), [&](std::exception_ptr, base::Result<void> v) {
    r = std::move(v);
    server.Stop();
  });
  io_.run();
  log.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "websocket dial failed: websocket: bad handshake; status=401 Unauthorized");
  EXPECT_TRUE(isAuthError(&r.error()));
  EXPECT_TRUE(ChildGone());
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("started local MCP server"), std::string::npos) << line;
  }

  // The upgrade carries the handshake's own headers and nothing else.
  ASSERT_EQ(server.requests.size(), 1u);
  const std::string& req = server.requests[0];
  EXPECT_TRUE(req.starts_with("GET /mcp/?token=secret-token HTTP/1.1\r\n")) << req;
  std::vector<std::string> names;
  for (size_t at = req.find("\r\n") + 2; at < req.size() - 2;) {
    size_t end = req.find("\r\n", at);
    std::string line = req.substr(at, end - at);
    names.push_back(base::ToLowerASCII(line.substr(0, line.find(':'))));
    at = end + 2;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_NE(req.find("Host: 127.0.0.1:"), std::string::npos);
}

TEST_F(SessionTest, DialWithoutAnAnswerTimesOut) {
  HandshakeServer server(io_, "");
  settings_.url = server.url();
  settings_.dial_timeout = 200ms;
  Event cancel(io_.get_executor());
  base::Result<void> r = base::Fail("not run");
  asio::co_spawn(io_, runBridgeOnce(cancel, settings_), [&](std::exception_ptr, base::Result<void> v) {
    r = std::move(v);
    server.Stop();
  });
  io_.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("websocket dial failed: dial tcp 127.0.0.1:"))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(": i/o timeout")) << r.error().message();
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
  EXPECT_TRUE(ChildGone());
}

TEST_F(SessionTest, CancellationEndsADialAtOnceWithoutError) {
  HandshakeServer server(io_, "");
  settings_.url = server.url();
  Event cancel(io_.get_executor());
  asio::steady_timer fire(io_, 100ms);
  fire.async_wait([&](boost::system::error_code) { cancel.Fire(); });
  std::optional<base::Result<void>> r;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io_, runBridgeOnce(cancel, settings_), [&](std::exception_ptr, base::Result<void> v) {
    r = std::move(v);
    server.Stop();
  });
  io_.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(ChildGone());
}

TEST_F(SessionTest, RefusedConnectionNamesTheAddressNotTheURL) {
  tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = probe.local_endpoint().port();
  probe.close();
  settings_.url = "ws://127.0.0.1:" + std::to_string(port) + "/mcp?token=secret-token";
  Event cancel(io_.get_executor());
  auto r = RunToEnd(io_, runBridgeOnce(cancel, settings_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "websocket dial failed: dial tcp 127.0.0.1:" +
                                     std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(ChildGone());
}

TEST_F(SessionTest, MissingCommandIsTheSessionError) {
  settings_.command = "tovrik-no-such-command";
  settings_.url = "ws://127.0.0.1:9/?token=x";
  Event cancel(io_.get_executor());
  auto r = RunToEnd(io_, runBridgeOnce(cancel, settings_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "exec: \"tovrik-no-such-command\": executable file not found in $PATH");
}

// The delay doubles up to its cap and is never reset; the attempt count
// grows over the whole run.
TEST_F(SessionTest, ReconnectLoopLogsEachWaitAndStopsOnCancellation) {
  settings_.command = "/no/such/command";
  settings_.url = "ws://127.0.0.1:9/?token=x";
  Event cancel(io_.get_executor());
  LogCapture log;
  std::optional<base::Result<void>> r;
  int reconnects = 0;
  // Stop after the fifth wait has begun.
  std::function<void()> watch;
  asio::steady_timer poll(io_);
  watch = [&] {
    poll.expires_after(1ms);
    poll.async_wait([&](boost::system::error_code) {
      if (r) return;
      reconnects = 0;
      for (const auto& l : log.Lines()) reconnects += l.starts_with("reconnecting in ");
      if (reconnects >= 5) {
        cancel.Fire();
      } else {
        watch();
      }
    });
  };
  watch();
  asio::co_spawn(io_, runBridgeWithReconnect(cancel, settings_, true),
                 [&](std::exception_ptr, base::Result<void> v) { r = std::move(v); });
  io_.run();
  log.Stop();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 10u);
  const char* delays[] = {"1ms", "2ms", "4ms", "4ms", "4ms"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[2 * i], "connection ended: fork/exec /no/such/command: no such file or directory");
    EXPECT_EQ(lines[2 * i + 1], std::string("reconnecting in ") + delays[i] + " (attempt " +
                                    std::to_string(i + 1) + ")");
  }
}

// Runs the reconnect loop until it has logged `waits` "reconnecting in"
// lines, and returns them.
std::vector<std::string> ReconnectLines(asio::io_context& io, const SessionSettings& settings,
                                        size_t waits, std::function<void()> stop) {
  Event cancel(io.get_executor());
  LogCapture log;
  std::vector<std::string> got;
  asio::steady_timer poll(io);
  std::function<void()> watch = [&] {
    poll.expires_after(1ms);
    poll.async_wait([&](boost::system::error_code) {
      got.clear();
      for (const auto& l : log.Lines()) {
        if (l.starts_with("reconnecting in ")) got.push_back(l);
      }
      if (got.size() >= waits) {
        cancel.Fire();
      } else {
        watch();
      }
    });
  };
  watch();
  asio::co_spawn(io, runBridgeWithReconnect(cancel, settings, true),
                 [&](std::exception_ptr, base::Result<void>) { stop(); });
  io.run();
  log.Stop();
  got.resize(waits);
  return got;
}

// Quick drops keep doubling the wait; a session that stayed connected long
// enough starts the waits and the attempt count over.
TEST_F(SessionTest, LongSessionResetsTheDelay) {
  settings_.max_delay = 1s;
  settings_.reset_after = 300ms;
  ClosingServer server(io_, {0ms, 0ms, 600ms, 0ms});
  settings_.url = server.url();
  auto got = ReconnectLines(io_, settings_, 4, [&] { server.Stop(); });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "reconnecting in 1ms (attempt 1)", "reconnecting in 2ms (attempt 2)",
                     "reconnecting in 1ms (attempt 1)", "reconnecting in 2ms (attempt 2)"}));
  EXPECT_TRUE(ChildGone());
}

TEST_F(SessionTest, WithoutReconnectTheFirstErrorEndsTheRun) {
  settings_.command = "/no/such/command";
  settings_.url = "ws://127.0.0.1:9/?token=x";
  Event cancel(io_.get_executor());
  LogCapture log;
  auto r = RunToEnd(io_, runBridgeWithReconnect(cancel, settings_, false));
  log.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "fork/exec /no/such/command: no such file or directory");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(SessionTest, AuthenticationFailureEndsTheRunEvenWithReconnect) {
  HandshakeServer server(io_, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  settings_.url = server.url();
  Event cancel(io_.get_executor());
  LogCapture log;
  std::optional<base::Result<void>> r;
  asio::co_spawn(io_, runBridgeWithReconnect(cancel, settings_, true),
                 [&](std::exception_ptr, base::Result<void> v) {
                   r = std::move(v);
                   server.Stop();
                 });
  io_.run();
  log.Stop();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().message(),
            "websocket dial failed: websocket: bad handshake; status=403 Forbidden");
  for (const auto& line : log.Lines()) EXPECT_EQ(line, "mcp stderr: child-up");
  EXPECT_EQ(server.requests.size(), 1u);
}

// A child writing a huge line to standard error is never blocked: the relay
// keeps draining and shows the line cut.
TEST(LogLinesTest, DrainsLinesLongerThan64KiB) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string big(300 * 1024, 'x');
  std::thread writer([&] {
    std::string data = "first\r\n" + big + "\nlast";
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  asio::io_context io;
  auto in = std::make_shared<asio::posix::stream_descriptor>(io, fds[0]);
  LogCapture log;
  RunToEnd(io, [&]() -> asio::awaitable<int> {
    co_await logLines("mcp stderr", in, Redactor("/home/user"));
    co_return 0;
  }());
  log.Stop();
  writer.join();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "mcp stderr: first");
  EXPECT_EQ(lines[1], "mcp stderr: " + std::string(64 * 1024, 'x') + "...");
  EXPECT_EQ(lines[2], "mcp stderr: last");
}

}  // namespace
}  // namespace bridge
