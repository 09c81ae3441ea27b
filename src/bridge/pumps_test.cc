#include "bridge/pumps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/bridge/fake_connection.h"
#include "support/bridge/log_capture.h"
#include "support/bridge/run_to_end.h"

namespace bridge {
namespace {

using namespace asio::experimental::awaitable_operators;
using stream_descriptor = asio::posix::stream_descriptor;
using testkit::FakeConnection;
using testkit::LogCapture;
using testkit::RunToEnd;

TEST(TrimForLogTest, EscapesLineFeedsAndCutsAt500Bytes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"a\nb\n", "a\\nb\\n"},
      {"a\r\nb", "a\r\\nb"},
      {std::string(500, 'x'), std::string(500, 'x')},
      {std::string(501, 'x'), std::string(500, 'x') + "..."},
      // The escape counts twice: 499 bytes and "\n" make 501.
      {std::string(499, 'x') + "\n", std::string(499, 'x') + "\\..."},
      {std::string(498, 'x') + "\n", std::string(498, 'x') + "\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(trimForLog(c.in), c.want);
  }
}

// A pipe standing in for one of the child's standard streams.
struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd = fds[0];
    write_fd = fds[1];
    fcntl(write_fd, F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
  }
  // Hands `fd` over to a descriptor object.
  static int Take(int& fd) {
    int f = fd;
    fd = -1;
    return f;
  }
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(read_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  void Write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(write_fd, data.data() + done, data.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
};

class PumpTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As the bridge does: a write to a closed pipe fails instead of killing us.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGPIPE, &action, nullptr);
  }

  RelayOptions Options() const { return RelayOptions{.policy = policy_, .debug = debug_, .audit = audit_}; }

  // The endpoint-to-child pump and the connection's writer, as the relay
  // runs them: the first to end ends the other.
  asio::awaitable<base::Result<void>> Inbound(FakeConnection& conn, stream_descriptor& in) {
    Outbox outbox(io_.get_executor());
    RelayOptions options = Options();
    auto ended = co_await (forwardWebSocketToMCP(conn, in, outbox, options, budget_) ||
                           WriteWebSocket(outbox, conn));
    co_return FirstEnded(ended);
  }

  // The child-to-endpoint pump and the connection's writer.
  asio::awaitable<base::Result<void>> Outbound(FakeConnection& conn, stream_descriptor& out) {
    Outbox outbox(io_.get_executor());
    RelayOptions options = Options();
    auto ended =
        co_await (forwardMCPToWebSocket(out, outbox, options) || WriteWebSocket(outbox, conn));
    co_return FirstEnded(ended);
  }

  // Runs the endpoint-to-child pump over `conn` until it ends; what reached
  // the child is in child_input.
  base::Result<void> RunInbound(FakeConnection& conn, bool close_child = false) {
    Pipe child;
    if (close_child) {
      close(child.read_fd);
      child.read_fd = -1;
    }
    stream_descriptor in(io_, Pipe::Take(child.write_fd));
    auto r = RunToEnd(io_, Inbound(conn, in));
    in.close();
    if (!close_child) child_input = child.ReadAll();
    return r;
  }

  // Runs the child-to-endpoint pump on `output` (then the end of output).
  base::Result<void> RunOutbound(FakeConnection& conn, const std::string& output) {
    Pipe child;
    // More than the pipe holds is written while the pump reads; what is left
    // when the pump stops early meets a closed pipe.
    std::thread writer([&child, &output] {
      for (size_t done = 0; done < output.size();) {
        ssize_t n = write(child.write_fd, output.data() + done, output.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(Pipe::Take(child.write_fd));
    });
    stream_descriptor out(io_, Pipe::Take(child.read_fd));
    auto r = RunToEnd(io_, Outbound(conn, out));
    out.close();
    writer.join();
    return r;
  }

  asio::io_context io_;
  BridgePolicy policy_ = newBridgePolicy(false, redact::Redactor("/home/user"));
  bool debug_ = false;
  bool audit_ = false;
  RefusalBudget budget_;
  std::string child_input;
};

TEST_F(PumpTest, InboundForwardsTextAndBinaryAsOneLineEach) {
  FakeConnection conn;
  conn.inbox = {
      {kTextMessage, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {kBinaryMessage, R"({"method":"notifications/initialized","jsonrpc":"2.0"})"},
  };
  auto r = RunInbound(conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read websocket: websocket: close 1000 (normal)");
  EXPECT_EQ(child_input,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  EXPECT_TRUE(conn.sent.empty());
}

TEST_F(PumpTest, InboundAnswersRefusalsWithALineFeedAndForwardsNothing) {
  FakeConnection conn;
  conn.inbox = {
      {kTextMessage, "not json"},
      {kTextMessage, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"},
      {kTextMessage,
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"web_search"}})"},
  };
  debug_ = true;
  LogCapture log;
  auto r = RunInbound(conn);
  log.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(child_input, "");
  EXPECT_EQ(conn.sent,
            (std::vector<std::string>{
                "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Invalid JSON "
                "frame\"}}\n",
                "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid "
                "JSON-RPC request\"}}\n",
                "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32602,\"message\":\"Tool "
                "is not allowed through the XiaoZhi bridge: web_search\"}}\n",
            }));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "<< ws not json");
  EXPECT_EQ(lines[1],
            ">> bridge-policy "
            "{\"error\":{\"code\":-32700,\"message\":\"Invalid JSON frame\"},\"jsonrpc\":\"2.0\"}");
  EXPECT_EQ(lines[4],
            "<< ws "
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"web_"
            "search\"}}");
  // Log lines show members in name order, as every redacted payload does.
  EXPECT_TRUE(lines[5].starts_with(">> bridge-policy {\"error\":{\"code\":-32602,")) << lines[5];
  EXPECT_TRUE(lines[5].ends_with("\"id\":3,\"jsonrpc\":\"2.0\"}")) << lines[5];
}

TEST_F(PumpTest, InboundEndsWhenTheChildCannotTakeInput) {
  FakeConnection conn;
  conn.inbox = {{kTextMessage, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}};
  auto r = RunInbound(conn, /*close_child=*/true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write mcp stdin: write |1: broken pipe");
}

TEST_F(PumpTest, InboundEndsWhenAPolicyAnswerCannotBeSent) {
  FakeConnection conn;
  conn.inbox = {{kTextMessage, "{"}};
  conn.write_error = "broken pipe";
  auto r = RunInbound(conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write bridge policy response: broken pipe");
}

// Many messages at hand reach the child whole and in order while it reads.
TEST_F(PumpTest, InboundKeepsTheOrderOfManyMessages) {
  FakeConnection conn;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                       R"(,"method":"ping","params":{"pad":")" + std::string(i % 3000, 'x') +
                       "\"}}";
    conn.inbox.push_back({kTextMessage, text});
  }
  Pipe child;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(child.read_fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    stream_descriptor in(io_, Pipe::Take(child.write_fd));
    auto r = RunToEnd(io_, Inbound(conn, in));
    EXPECT_EQ(r.error().message(), "read websocket: websocket: close 1000 (normal)");
  }
  reader.join();
  size_t pos = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string id = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + ",";
    ASSERT_EQ(got.compare(pos, id.size(), id), 0) << "message " << i;
    pos = got.find('\n', pos);
    ASSERT_NE(pos, std::string::npos);
    ++pos;
  }
  EXPECT_EQ(pos, got.size());
}

// A child that stops reading stops the pump from taking more messages, and
// closing its input then ends the pump with the write's error.
TEST_F(PumpTest, InboundStopsTakingMessagesWhileTheChildIsStuck) {
  FakeConnection conn;
  const std::string pad(60 * 1024, 'x');  // each message still fits a child line
  for (int i = 0; i < 200; ++i) {
    conn.inbox.push_back(
        {kTextMessage, R"({"jsonrpc":"2.0","method":"ping","params":{"pad":")" + pad + "\"}}"});
  }
  Pipe child;  // holds 1 MiB
  stream_descriptor in(io_, Pipe::Take(child.write_fd));
  std::optional<base::Result<void>> result;
  asio::co_spawn(io_, Inbound(conn, in),
                 [&](std::exception_ptr, base::Result<void> r) { result = std::move(r); });
  io_.run_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(result.has_value());
  // The pipe, one batch being written and a full queue: about 3 MiB.
  EXPECT_GT(conn.inbox.size(), 200u - 60u);
  close(Pipe::Take(child.read_fd));
  io_.restart();
  io_.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "write mcp stdin: write |1: broken pipe");
}

TEST_F(PumpTest, InboundLogsAuditLinesForBothOutcomes) {
  FakeConnection conn;
  conn.inbox = {
      {kTextMessage, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {kTextMessage, "{"},
  };
  audit_ = true;
  LogCapture log;
  RunInbound(conn);
  log.Stop();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("bridge audit: ")) << lines[0];
  EXPECT_NE(lines[0].find("dir=ws->mcp"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("forward=true"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("forward=false"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("deny_code=-32700"), std::string::npos) << lines[1];
}

// The bytes of every line logged, each with its line feed.
size_t LogSize(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  return n;
}

// A flood of one-byte frames that are not JSON, with debug and audit lines
// on: the log may take eight times what the endpoint sent plus 16 KiB, no
// more. Every refusal handled is answered and logged whole; the one the
// budget does not cover closes the connection with 1008 instead.
TEST_F(PumpTest, InboundEndsAFloodOfRefusalsWithClose1008) {
  FakeConnection conn;
  const size_t kFrames = 5000;
  for (size_t i = 0; i < kFrames; ++i) conn.inbox.push_back({kTextMessage, "x"});
  debug_ = true;
  audit_ = true;
  LogCapture log;
  auto r = RunInbound(conn);
  log.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kTooManyRefusals);
  EXPECT_EQ(conn.close_code, 1008);
  EXPECT_TRUE(conn.closed);
  EXPECT_EQ(child_input, "");

  size_t read = kFrames - conn.inbox.size();
  ASSERT_LT(read, kFrames);
  size_t wire = read * 3;  // a two-byte header and one byte each
  auto lines = log.Lines();
  EXPECT_LE(LogSize(lines), 8 * wire + 16 * 1024);
  // The last frame read was not handled: every other one has its three lines
  // and its answer.
  EXPECT_EQ(conn.sent.size(), read - 1);
  EXPECT_EQ(lines.size(), 3 * (read - 1));
  for (size_t i = 0; i + 2 < lines.size(); i += 3) {
    EXPECT_EQ(lines[i], "<< ws x");
    EXPECT_TRUE(lines[i + 1].starts_with("bridge audit: jsonrpc=unknown dir=ws->mcp bytes_in=1 "))
        << lines[i + 1];
    EXPECT_TRUE(lines[i + 2].starts_with(">> bridge-policy ")) << lines[i + 2];
  }
}

// What an endpoint that means well sends is never cut short: refused tool
// calls and forwarded requests, thousands of them, each logged and answered
// or passed on. Without debug and audit lines refusals cost nothing at all.
TEST_F(PumpTest, InboundNeverEndsASessionForRefusalsThatPayTheirWay) {
  const std::string refused =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"web_search","arguments":{"query":"weather"}}})";
  const std::string forwarded = R"({"jsonrpc":"2.0","method":"a"})";
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool logs;
  } cases[] = {
      {"refused tool calls, logged", std::vector<std::string>(3000, refused), true},
      {"tiny notifications, logged", std::vector<std::string>(3000, forwarded), true},
      {"one-byte junk, not logged", std::vector<std::string>(5000, "x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection conn;
    for (const auto& m : c.messages) conn.inbox.push_back({kTextMessage, m});
    debug_ = audit_ = c.logs;
    budget_ = RefusalBudget();
    LogCapture log;
    auto r = RunInbound(conn);
    log.Stop();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "read websocket: websocket: close 1000 (normal)");
    EXPECT_FALSE(conn.close_code.has_value());
    EXPECT_TRUE(conn.inbox.empty());
    size_t answered = conn.sent.size();
    size_t passed_on = static_cast<size_t>(std::count(child_input.begin(), child_input.end(), '\n'));
    EXPECT_EQ(answered + passed_on, c.messages.size());
    EXPECT_EQ(log.Lines().size(), c.logs ? (answered * 3 + passed_on * 2) : 0u);
  }
}

// What the child writes and what reaches the endpoint, message by message. A
// line fits, with its line end, in 1 MiB.
TEST_F(PumpTest, OutboundSendsEachNonEmptyLine) {
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> want_sent;
    std::string want_error;
  } cases[] = {
      {"plain lines", "{\"id\":1}\n{\"id\":2}\n", {"{\"id\":1}", "{\"id\":2}"}, "EOF"},
      {"empty and CR-only lines skipped", "\n\r\n{\"id\":1}\r\n\n", {"{\"id\":1}"}, "EOF"},
      {"last line without its end", "{\"id\":1}\n{\"id\":2}", {"{\"id\":1}", "{\"id\":2}"},
       "EOF"},
      {"last line ending in CR", "{\"id\":2}\r", {"{\"id\":2}"}, "EOF"},
      {"nothing at all", "", {}, "EOF"},
      // The agent status of 127 agents: past 64 KiB, well within 1 MiB.
      {"line past 64 KiB", std::string(66374, 'a') + "\n{\"id\":2}\n",
       {std::string(66374, 'a'), "{\"id\":2}"}, "EOF"},
      {"longest line", std::string(kMiB - 1, 'a') + "\n", {std::string(kMiB - 1, 'a')}, "EOF"},
      {"line one byte too long", "{\"id\":1}\n" + std::string(kMiB, 'a') + "\n{\"id\":2}\n",
       {"{\"id\":1}"}, "read mcp stdout: bufio.Scanner: token too long"},
      {"CRLF line one byte too long", std::string(kMiB - 1, 'a') + "\r\n", {},
       "read mcp stdout: bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection conn;
    auto r = RunOutbound(conn, c.output);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want_error);
    EXPECT_EQ(conn.sent, c.want_sent);
  }
}

TEST_F(PumpTest, OutboundSendsLinesWrittenTogetherAsOneBatch) {
  FakeConnection conn;
  auto r = RunOutbound(conn, "{\"id\":1}\n\n{\"id\":2}\r\n{\"id\":3}\n");
  EXPECT_EQ(r.error().message(), "EOF");
  EXPECT_EQ(conn.sent, (std::vector<std::string>{"{\"id\":1}", "{\"id\":2}", "{\"id\":3}"}));
  EXPECT_EQ(conn.batches, (std::vector<size_t>{3}));
}

TEST_F(PumpTest, OutboundFiltersToolListsAndLogs) {
  FakeConnection conn;
  debug_ = true;
  LogCapture log;
  auto r = RunOutbound(
      conn,
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"web_search"},{"name":"tovrik_ping"}]}})"
      "\n");
  log.Stop();
  EXPECT_EQ(conn.sent, (std::vector<std::string>{
                           R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"tovrik_ping"}]}})"}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"(>> mcp {"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"tovrik_ping"}]}})");
}

TEST_F(PumpTest, OutboundEndsWhenASendFails) {
  FakeConnection conn;
  conn.write_error = "broken pipe";
  auto r = RunOutbound(conn, "{\"id\":1}\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write websocket: broken pipe");
}

// Both pumps send on one connection: policy answers and child lines go
// through the one writer and never overlap (FakeConnection fails the test
// when they do). Here both pumps run to their ends before the writer stops.
TEST_F(PumpTest, BothPumpsTakeTurnsOnTheConnection) {
  FakeConnection conn;
  for (int i = 0; i < 200; ++i) conn.inbox.push_back({kTextMessage, "bad"});
  std::string output;
  for (int i = 0; i < 200; ++i) output += "{\"id\":" + std::to_string(i) + "}\n";
  Pipe to_child, from_child;
  from_child.Write(output);
  close(Pipe::Take(from_child.write_fd));
  stream_descriptor in(io_, Pipe::Take(to_child.write_fd));
  stream_descriptor out(io_, Pipe::Take(from_child.read_fd));
  auto both = [&]() -> asio::awaitable<int> {
    Outbox outbox(io_.get_executor());
    RelayOptions options = Options();
    auto ended = co_await ((forwardWebSocketToMCP(conn, in, outbox, options, budget_) &&
                            forwardMCPToWebSocket(out, outbox, options)) ||
                           WriteWebSocket(outbox, conn));
    co_return static_cast<int>(ended.index());
  };
  EXPECT_EQ(RunToEnd(io_, both()), 0);
  EXPECT_EQ(conn.sent.size(), 400u);
}

// The relay ends when either pump ends, whatever the other is waiting for.
TEST_F(PumpTest, RelayEndsWithTheFirstPumpToEnd) {
  struct Case {
    const char* name;
    bool endpoint_closes;
    bool output_ends;
    std::string want;
  } cases[] = {
      {"endpoint closes, child waits", true, false,
       "read websocket: websocket: close 1000 (normal)"},
      {"child output ends, endpoint waits", false, true, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection conn;
    conn.stay_open = !c.endpoint_closes;
    Pipe to_child, from_child;
    if (c.output_ends) close(Pipe::Take(from_child.write_fd));
    stream_descriptor in(io_, Pipe::Take(to_child.write_fd));
    stream_descriptor out(io_, Pipe::Take(from_child.read_fd));
    auto r = RunToEnd(io_, Relay(conn, in, out, Options(), budget_));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Cancelled, the relay ends at once while the endpoint and the child are
// both quiet, and leaves nothing behind on the io_context.
TEST_F(PumpTest, CancellationEndsTheRelayAtOnce) {
  FakeConnection conn;
  conn.stay_open = true;
  Pipe to_child, from_child;
  stream_descriptor in(io_, Pipe::Take(to_child.write_fd));
  stream_descriptor out(io_, Pipe::Take(from_child.read_fd));
  auto run = [&]() -> asio::awaitable<size_t> {
    asio::steady_timer stop(io_, std::chrono::milliseconds(50));
    auto ended = co_await (Relay(conn, in, out, Options(), budget_) ||
                           stop.async_wait(asio::use_awaitable));
    co_return ended.index();
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunToEnd(io_, run()), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(conn.sent.empty());
}

}  // namespace
}  // namespace bridge
