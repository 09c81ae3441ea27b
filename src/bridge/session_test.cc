#include "bridge/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration.h"
#include "base/utf8.h"
#include "support/bridge/log_capture.h"
#include "support/bridge/run_to_end.h"
#include "support/net/loopback_server.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using testkit::Connection;
using testkit::LogCapture;
using testkit::LoopbackServer;
using testkit::Received;
using testkit::RunToEnd;

// Only the handshake's status code decides; no text does.
TEST(IsAuthErrorTest, Only401And403) {
  for (int code : {401, 403}) EXPECT_TRUE(isAuthError(code)) << code;
  for (int code : {0, 101, 200, 400, 404, 407, 500, 503}) EXPECT_FALSE(isAuthError(code)) << code;
}

TEST(ReconnectDelayTest, DoublesUpToTenMinutes) {
  std::vector<std::string> got;
  std::chrono::nanoseconds d = 1s;
  for (int i = 0; i < 13; ++i) {
    got.push_back(base::FormatDuration(d));
    d = NextReconnectDelay(d, 10min);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "1m4s", "2m8s",
                                           "4m16s", "8m32s", "10m0s", "10m0s", "10m0s"}));
}

// A loopback endpoint that answers every upgrade request with `response`,
// or never when it is empty (it then holds the connection until the client
// lets go).
LoopbackServer::Handler Answer(std::string response) {
  return [response](const Received&, Connection& c) {
    if (response.empty()) {
      c.WaitForEnd();
    } else {
      c.Send(response);
    }
  };
}

// A loopback endpoint that accepts the upgrade and then holds the connection
// until the client lets go.
LoopbackServer::Handler AcceptAndHold() {
  return [](const Received& r, Connection& c) {
    if (c.AcceptWebSocket(r)) c.WaitForEnd();
  };
}

// The endpoint of `url` as the bridge's start-up check makes it.
Endpoint EndpointOf(const std::string& url) { return xiaoZhiEndpoint(url).value(); }

std::string EndpointURL(const LoopbackServer& server,
                        const std::string& path = "/mcp/?token=secret-token") {
  return "ws://" + server.hostPort() + path;
}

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

  // Runs one session to its end.
  SessionEnd RunOnce() { return RunToEnd(io_, runBridgeOnce(settings_, budget_)); }

  // Runs one session until `stop` returns, which cancels it; true when
  // `stop` ended it, false when the session ended first.
  bool RunOnceUntil(asio::awaitable<void> stop) {
    return RunToEnd(io_, [&]() -> asio::awaitable<bool> {
      auto ended = co_await (runBridgeOnce(settings_, budget_) || std::move(stop));
      co_return ended.index() == 1;
    }());
  }

  asio::io_context io_;
  BridgePolicy policy_ = newBridgePolicy(false, redact::Redactor("/home/user"));
  SessionSettings settings_;
  RefusalBudget budget_;
};

// The number of lines in `log` that start with `prefix`.
size_t CountLines(LogCapture& log, std::string_view prefix) {
  size_t n = 0;
  for (const auto& l : log.Lines()) n += l.starts_with(prefix);
  return n;
}

// Returns after `d`.
asio::awaitable<void> Pause(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Returns once `done()` holds, looking every millisecond: the stop of a run
// in `run || Until(...)`.
asio::awaitable<void> Until(std::function<bool()> done) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!done()) {
    poll.expires_after(1ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
}

// Runs the reconnect loop until `stop()` holds; true when it was stopped,
// false when it ended by itself first.
bool RunUntil(asio::io_context& io, const SessionSettings& settings, std::function<bool()> stop) {
  return RunToEnd(io, [&]() -> asio::awaitable<bool> {
    auto ended = co_await (runBridgeWithReconnect(settings, true) || Until(stop));
    co_return ended.index() == 1;
  }());
}

TEST_F(SessionTest, DialAnswered401FailsWithItsStatusAndReapsTheChild) {
  LoopbackServer server(Answer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"));
  settings_.endpoint = EndpointOf(EndpointURL(server));
  LogCapture log;
  SessionEnd end = RunOnce();
  log.Stop();
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.error->message(),
            "websocket dial failed: websocket: bad handshake; status=401 Unauthorized");
  EXPECT_EQ(end.kind, SessionEndKind::kRefused);
  EXPECT_EQ(end.http_status, 401);
  EXPECT_TRUE(ChildGone());
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("started local MCP server"), std::string::npos) << line;
  }

  // The upgrade carries the handshake's own headers and nothing else.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string req = server.requests()[0].head;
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
  LoopbackServer server(Answer(""));
  settings_.endpoint = EndpointOf(EndpointURL(server));
  settings_.dial_timeout = 200ms;
  SessionEnd end = RunOnce();
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.kind, SessionEndKind::kLost);
  const std::string& text = end.error->message();
  EXPECT_TRUE(text.starts_with("websocket dial failed: dial tcp 127.0.0.1:")) << text;
  EXPECT_TRUE(text.ends_with(": i/o timeout")) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_TRUE(ChildGone());
}

// Cancelled while it dials, a session ends at once, without a line, and
// its child is killed and reaped.
TEST_F(SessionTest, CancellationEndsADialAtOnceWithoutALine) {
  LoopbackServer server(Answer(""));
  settings_.endpoint = EndpointOf(EndpointURL(server));
  settings_.args = {"-c", "exec sleep 60"};
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunOnceUntil(Pause(100ms)));
  log.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(ChildGone());
}

// Cancelled while it relays, a session ends at once, without a line; the
// child, which ignores the end of its input, is killed and reaped.
TEST_F(SessionTest, CancellationEndsARelayAtOnceWithoutALine) {
  LoopbackServer server(AcceptAndHold());
  settings_.endpoint = EndpointOf(EndpointURL(server));
  settings_.args = {"-c", "trap '' TERM; exec sleep 60"};
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  // Stop 50 ms after the session is connected.
  EXPECT_TRUE(RunOnceUntil([&]() -> asio::awaitable<void> {
    co_await Until([&] { return CountLines(log, "bridge policy: ") > 0; });
    co_await Pause(50ms);
  }()));
  log.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(ChildGone());
}

// What the child wrote to its standard error before the session ended is
// logged before the session returns, a last line without its line feed
// included, though the child still holds the pipe open then.
TEST_F(SessionTest, TheChildsLastErrorLinesAreLoggedBeforeTheSessionEnds) {
  LoopbackServer server(AcceptAndHold());
  settings_.endpoint = EndpointOf(EndpointURL(server));
  settings_.args = {"-c", "printf 'first\\nlast words' >&2; exec >&-; exec sleep 60"};
  LogCapture log;
  SessionEnd end = RunOnce();
  log.Stop();
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.error->message(), "EOF");
  auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "mcp stderr: first"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "mcp stderr: last words"), lines.end());
  EXPECT_TRUE(ChildGone());
}

TEST_F(SessionTest, RefusedConnectionNamesTheAddressNotTheURL) {
  tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = probe.local_endpoint().port();
  probe.close();
  settings_.endpoint = EndpointOf("ws://127.0.0.1:" + std::to_string(port) + "/mcp?token=secret-token");
  SessionEnd end = RunOnce();
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.kind, SessionEndKind::kLost);
  EXPECT_EQ(end.error->message(), "websocket dial failed: dial tcp 127.0.0.1:" +
                                     std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(ChildGone());
}

TEST_F(SessionTest, MissingCommandIsTheSessionError) {
  settings_.command = "tovrik-no-such-command";
  settings_.endpoint = EndpointOf("ws://127.0.0.1:9/?token=x");
  SessionEnd end = RunOnce();
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.kind, SessionEndKind::kLost);
  EXPECT_EQ(end.error->message(),
            "exec: \"tovrik-no-such-command\": executable file not found in $PATH");
}

// The delay doubles up to its cap and is never reset; the attempt count
// grows over the whole run.
TEST_F(SessionTest, ReconnectLoopLogsEachWaitAndStopsOnCancellation) {
  settings_.command = "/no/such/command";
  settings_.endpoint = EndpointOf("ws://127.0.0.1:9/?token=x");
  LogCapture log;
  // Stop after the fifth wait has begun.
  EXPECT_TRUE(RunUntil(io_, settings_, [&] { return CountLines(log, "reconnecting in ") >= 5; }));
  log.Stop();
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
// lines, and returns them; `all` gets every line logged.
std::vector<std::string> ReconnectLines(asio::io_context& io, const SessionSettings& settings,
                                        size_t waits, std::vector<std::string>* all = nullptr) {
  LogCapture log;
  EXPECT_TRUE(RunUntil(io, settings, [&] { return CountLines(log, "reconnecting in ") >= waits; }));
  log.Stop();
  std::vector<std::string> got;
  for (const auto& l : log.Lines()) {
    if (l.starts_with("reconnecting in ")) got.push_back(l);
  }
  if (all != nullptr) *all = log.Lines();
  got.resize(waits);
  return got;
}

// A clock that moves only when it is told to, from any thread.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{0};
};

// Quick drops keep doubling the wait; a session that stayed connected long
// enough starts the waits and the attempt count over. The endpoint closes
// every session at once but the third, which it holds for a minute of the
// fake clock once the child's first line has come through it.
TEST_F(SessionTest, LongSessionResetsTheDelay) {
  settings_.max_delay = 1s;
  settings_.reset_after = 1min;
  settings_.args = {"-c", "echo '{}'; exec sleep 60"};
  FakeClock clock;
  settings_.now = [&clock] { return clock.Now(); };
  int sessions = 0;  // the server's thread alone counts
  LoopbackServer server([&clock, &sessions](const Received& r, Connection& c) {
    if (!c.AcceptWebSocket(r)) return;
    if (++sessions == 3 && c.ReadFrame()) clock.Advance(1min);
    c.CloseWebSocket();
  });
  settings_.endpoint = EndpointOf(EndpointURL(server, "/?token=t"));
  auto got = ReconnectLines(io_, settings_, 4);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "reconnecting in 1ms (attempt 1)", "reconnecting in 2ms (attempt 2)",
                     "reconnecting in 1ms (attempt 1)", "reconnecting in 2ms (attempt 2)"}));
  EXPECT_TRUE(ChildGone());
}

TEST_F(SessionTest, WithoutReconnectTheFirstErrorEndsTheRun) {
  settings_.command = "/no/such/command";
  settings_.endpoint = EndpointOf("ws://127.0.0.1:9/?token=x");
  LogCapture log;
  auto r = RunToEnd(io_, runBridgeWithReconnect(settings_, false));
  log.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "fork/exec /no/such/command: no such file or directory");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(SessionTest, AuthenticationFailureEndsTheRunEvenWithReconnect) {
  LoopbackServer server(Answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
  settings_.endpoint = EndpointOf(EndpointURL(server));
  LogCapture log;
  base::Result<void> r = RunToEnd(io_, runBridgeWithReconnect(settings_, true));
  log.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "websocket dial failed: websocket: bad handshake; status=403 Forbidden");
  for (const auto& line : log.Lines()) EXPECT_EQ(line, "mcp stderr: child-up");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Only the handshake's status code stops the run: a reason phrase or a close
// reason that reads like a refusal is just a lost connection, dialled again.
TEST_F(SessionTest, TextsThatReadLikeARefusalAreDialledAgain) {
  struct Case {
    const char* name;
    LoopbackServer::Handler handler;
    std::string ended;
  } cases[] = {
      {"503 with 401 Unauthorized in its reason phrase",
       Answer("HTTP/1.1 503 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"),
       "connection ended: websocket dial failed: websocket: bad handshake; "
       "status=503 401 Unauthorized"},
      {"close reason 403 Forbidden",
       [](const Received& r, Connection& c) {
         if (!c.AcceptWebSocket(r)) return;
         c.Send(testkit::FrameBytes(8, std::string("\x03\xe8", 2) + "403 Forbidden"));
         c.WaitForEnd();
       },
       "connection ended: read websocket: websocket: close 1000 (normal): 403 Forbidden"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.handler);
    settings_.endpoint = EndpointOf(EndpointURL(server));
    std::vector<std::string> lines;
    auto got = ReconnectLines(io_, settings_, 2, &lines);
    EXPECT_EQ(got, (std::vector<std::string>{"reconnecting in 1ms (attempt 1)",
                                             "reconnecting in 2ms (attempt 2)"}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.ended), lines.end()) << c.ended;
  }
}

// A URL that passed the start-up check but that no dial can use ends the run
// at once, as refused credentials do: no wait would mend it. The child
// started for the session is reaped.
TEST_F(SessionTest, AURLNoDialCanUseEndsTheRunEvenWithReconnect) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"ws://127.0.0.1:99999/mcp/?token=secret-token",
       "websocket dial failed: dial tcp: address 99999: invalid port"},
      {"wss:/127.0.0.1/?token=secret-token", "websocket dial failed: malformed ws or wss URL"},
      {"ws:127.0.0.1/?token=secret-token", "websocket dial failed: malformed ws or wss URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    settings_.endpoint = EndpointOf(c.url);
    LogCapture log;
    base::Result<void> r = RunToEnd(io_, runBridgeWithReconnect(settings_, true));
    log.Stop();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    for (const auto& line : log.Lines()) EXPECT_EQ(line, "mcp stderr: child-up");
    EXPECT_TRUE(ChildGone());
  }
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
  asio::posix::stream_descriptor in(io, fds[0]);
  LineReader reader(in, kMaxStderrLineBytes, LineReader::Mode::Truncate);
  LogCapture log;
  RunToEnd(io, [&]() -> asio::awaitable<int> {
    co_await logLines("mcp stderr", reader, redact::Redactor("/home/user"));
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
