#include "mcp/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/call_threads.h"
#include "support/mcp/pipe_signal.h"
#include "support/mcp/recorder.h"

namespace mcp {
namespace {

using testkit::HeldRunner;
using testkit::InlineRunner;
using testkit::LineRecorder;

constexpr char kPing7[] = R"({"jsonrpc":"2.0","id":7,"result":{}})";

// Runs the read loop of `server` over `input` as the whole of its input.
// The server must outlive the calls it hands to a runner.
void Serve(Server& server, const std::string& input) {
  int fd = memfd_create("stdin", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  server.Serve(fd);
  close(fd);
}

// The replies to `input`, with the tool calls run at once.
std::vector<std::string> Replies(const std::string& input) {
  LineRecorder out;
  InlineRunner calls;
  Server server(out, calls);
  Serve(server, input);
  return out.Lines();
}

std::string PingLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}
std::string PingReply(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> replies;
};

TEST(ServerTest, ReadsLinesAndDropsWhatIsNotARequest) {
  const Case cases[] = {
      {"one line", PingLine(7) + "\n", {kPing7}},
      {"last line without line feed", PingLine(1) + "\n" + PingLine(7), {PingReply(1), kPing7}},
      {"CR LF", PingLine(7) + "\r\n", {kPing7}},
      {"only one CR dropped", PingLine(7) + "\r\r\n", {kPing7}},
      {"empty and blank lines", "\n\r\n   \n" + PingLine(7) + "\n\n", {kPing7}},
      {"trailing text", R"({"id":7,"method":"ping"} trailing {"id":8,"method":"ping"})" "\n", {kPing7}},
      {"garbage then request", "not json\n" + PingLine(7) + "\n", {kPing7}},
      {"batch dropped", "[" + PingLine(1) + "]\n" + PingLine(7) + "\n", {kPing7}},
      {"numeric method dropped", R"({"id":1,"method":5})" "\n" + PingLine(7) + "\n", {kPing7}},
      {"numeric jsonrpc dropped", R"({"jsonrpc":2,"id":1,"method":"ping"})" "\n" + PingLine(7) + "\n", {kPing7}},
      {"scalars dropped", "\"s\"\n1\ntrue\n" + PingLine(7) + "\n", {kPing7}},
      {"truncated object dropped", R"({"id":1,"method":"ping")" "\n" + PingLine(7) + "\n", {kPing7}},
      {"keys in other case", R"({"ID":7,"Method":"ping"})" "\n", {kPing7}},
      {"last duplicate wins", R"({"id":1,"id":7,"method":"x","method":"ping"})" "\n", {kPing7}},
      {"order kept", PingLine(1) + "\n" + PingLine(2) + "\n" + PingLine(3) + "\n",
       {PingReply(1), PingReply(2), PingReply(3)}},
      {"CR without LF stays in the line", R"({"id":7,"method":"ping"})" "\r" R"({"id":8})" "\n", {kPing7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Replies(c.input), c.replies);
  }
}

// A request padded with spaces after its value to exactly `bytes` bytes.
std::string Padded(int id, size_t bytes) {
  std::string line = PingLine(id);
  line.append(bytes - line.size(), ' ');
  return line;
}

TEST(ServerTest, LineLimitIs65535BytesBeforeTheLineFeed) {
  {
    SCOPED_TRACE("at the limit");
    EXPECT_EQ(Replies(Padded(1, 65535) + "\n" + PingLine(2) + "\n"),
              (std::vector<std::string>{PingReply(1), PingReply(2)}));
  }
  {
    SCOPED_TRACE("at the limit without line feed at the end");
    EXPECT_EQ(Replies(PingLine(2) + "\n" + Padded(1, 65535)),
              (std::vector<std::string>{PingReply(2), PingReply(1)}));
  }
  {
    SCOPED_TRACE("carriage return counts");
    EXPECT_EQ(Replies(PingLine(2) + "\n" + Padded(1, 65535) + "\r\n" + PingLine(3) + "\n"),
              std::vector<std::string>{PingReply(2)});
  }
  for (size_t extra : {1, 2, 100000}) {
    SCOPED_TRACE("over the limit by " + std::to_string(extra));
    EXPECT_EQ(Replies(PingLine(2) + "\n" + Padded(1, 65535 + extra) + "\n" + PingLine(3) + "\n"),
              std::vector<std::string>{PingReply(2)});
  }
  {
    SCOPED_TRACE("over the limit without line feed");
    EXPECT_EQ(Replies(Padded(1, 65536)), std::vector<std::string>{});
  }
  {
    // Many lines so that line boundaries fall on every buffer position.
    SCOPED_TRACE("many lines across reads");
    std::string input;
    std::vector<std::string> replies;
    for (int i = 0; i < 300; ++i) {
      input += Padded(i, 1000 + static_cast<size_t>(i) * 211) + "\n";
      replies.push_back(PingReply(i));
    }
    EXPECT_EQ(Replies(input), replies);
  }
}

std::string BadStatusCall(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"dev_agents_status","arguments":{"query":5}}})";
}
std::string BadStatusAnswer(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"text":"Agent tool arguments must be strings","type":"text"}],"isError":true}})";
}

// Tool calls may finish in any order, but each gets its one reply.
TEST(ServerTest, ToolCallsAreAllAnswered) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    input += R"({"id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"tovrik_ping","arguments":{"name":"n)" +
             std::to_string(i) + R"("}}})" "\n";
    want.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                   R"(,"result":{"content":[{"text":"Hello n)" + std::to_string(i) +
                   R"(, this comes from Dorvantel MCP.","type":"text"}]}})");
    input += PingLine(1000 + i) + "\n";
    want.push_back(PingReply(1000 + i));
    // An agent tool runs on a thread of its own; this one fails its argument
    // check without reaching Herdr.
    input += BadStatusCall(2000 + i) + "\n";
    want.push_back(BadStatusAnswer(2000 + i));
  }
  LineRecorder out;
  {
    CallThreads calls;
    Server server(out, calls);
    Serve(server, input);
    EXPECT_EQ(out.WaitForLines(want.size()).size(), want.size());
  }  // every call thread has ended: no line can come after this
  std::vector<std::string> got = out.Lines();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// A slow tool call goes to the runner and holds nothing up: the ping after
// it is answered first, the call when the runner runs it.
TEST(ServerTest, SlowToolCallsDoNotHoldBackLaterLines) {
  LineRecorder out;
  HeldRunner calls;
  Server server(out, calls);
  Serve(server, BadStatusCall(1) + "\n" + PingLine(2) + "\n");
  EXPECT_EQ(out.Lines(), std::vector<std::string>{PingReply(2)});
  EXPECT_EQ(calls.held(), 1u);
  calls.RunAll();
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{PingReply(2), BadStatusAnswer(1)}));
}

// When no thread can be created, a slow tool call is answered on the reader
// before the next line is read: every call still gets its reply, in order.
TEST(ServerTest, ToolCallsAreAnsweredWhenNoThreadStarts) {
  CallThreads none([](std::function<void()>) { return false; });
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    input += BadStatusCall(i) + "\n";
    want.push_back(BadStatusAnswer(i));
    input += PingLine(100 + i) + "\n";
    want.push_back(PingReply(100 + i));
  }
  LineRecorder out;
  Server server(out, none);
  Serve(server, input);
  EXPECT_EQ(out.Lines(), want);
}

// What the server says holding the tool call `line` costs.
size_t WaitingBytes(const std::string& line) {
  LineRecorder out;
  HeldRunner calls;
  Server server(out, calls);
  Serve(server, line + "\n");
  return calls.bytes().at(0);
}

// A waiting call is counted at what it holds in memory, whatever the shape
// of its line: an id of 65 KB costs about its length as text, and some
// twenty times that as a decoded tree; either way, the count is what the
// heap gave for the call.
TEST(ServerTest, WaitingCallsAreCountedAtWhatTheyHold) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps figures of its own";
#endif
  std::string zeros = "[0";
  for (int i = 0; i < 30000; ++i) zeros += ",0";
  zeros += "]";
  const std::string query(60000, 'x');
  struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"bulk in the id", R"({"id":)" + zeros +
                             R"(,"method":"tools/call","params":{"name":"dev_agents_status"}})"},
      {"bulk in a string argument",
       R"({"id":1,"method":"tools/call","params":{"name":"dev_agents_status","arguments":{"query":")" + query +
           R"("}}})"},
      {"bulk in an array argument",
       R"({"id":1,"method":"tools/call","params":{"name":"dev_agents_status","arguments":{"query":)" + zeros +
           "}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineRecorder out;
    HeldRunner calls;
    calls.Reserve(1);
    auto in_use = [] {
      struct mallinfo2 m = mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    const size_t before = in_use();
    Server server(out, calls);
    Serve(server, c.line + "\n");
    // The call the runner holds, and a few hundred bytes of the test
    // runner's own.
    const size_t held = in_use() - before;
    ASSERT_EQ(calls.bytes().size(), 1u);
    EXPECT_GE(calls.bytes()[0] + 256, held);
    EXPECT_LE(calls.bytes()[0], held + held / 10 + kWaitingCallOverheadBytes);
  }
}

// When the waiting calls are at their bound, a further call is answered at
// once with an error and never runs; the reader reads on (a ping is still
// answered), and the calls that were taken are answered, in order, once a
// thread is free.
TEST(ServerTest, ToolCallsBeyondTheWaitingBoundAreRefused) {
  // A thread is "started" here but runs only when the test lets it.
  static std::vector<std::function<void()>> held;
  held.clear();
  auto hold = [](std::function<void()> body) {
    held.push_back(std::move(body));
    return true;
  };
  auto refusal = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"error":{"code":-32603,"message":"Too many tool calls are waiting; try again later"}})";
  };
  std::string input;
  for (int i = 0; i < 6; ++i) input += BadStatusCall(i) + "\n";
  input += PingLine(100) + "\n";

  LineRecorder out;
  std::vector<std::thread> workers;
  {
    // One thread, and room in the queue for three calls (the first of them
    // is the one about to start).
    CallThreads threads(hold, CallLimits{1, 3 * WaitingBytes(BadStatusCall(0))});
    Server server(out, threads);
    Serve(server, input);
    EXPECT_EQ(out.Lines(), (std::vector<std::string>{refusal(3), refusal(4), refusal(5), PingReply(100)}));
    EXPECT_EQ(held.size(), 1u);
    for (auto& body : held) workers.emplace_back(std::move(body));
    EXPECT_EQ(out.WaitForLines(7), (std::vector<std::string>{refusal(3), refusal(4), refusal(5), PingReply(100),
                                                             BadStatusAnswer(0), BadStatusAnswer(1),
                                                             BadStatusAnswer(2)}));
  }  // ends the thread
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(out.Lines().size(), 7u);
}

// "notifications/cancelled" names a call by its id: a call still waiting
// for its lane then never runs and is never answered. Sent with an id of its
// own, it is no notification and is answered as an unknown method, leaving
// the call alone.
TEST(ServerTest, CancelledCallIsNotAnswered) {
  LineRecorder out;
  HeldRunner calls;
  Server server(out, calls);
  Serve(server, BadStatusCall(5) + "\n" + BadStatusCall(6) + "\n" +
                    R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5.0}})" "\n" +
                    R"({"jsonrpc":"2.0","id":1,"method":"notifications/cancelled","params":{"requestId":6}})" "\n");
  EXPECT_EQ(calls.held(), 2u);
  calls.RunAll();
  EXPECT_EQ(out.Lines(),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Unknown method: notifications/cancelled"}})",
                BadStatusAnswer(6)}));
}

// An output that nobody reads any more fails every write; the server goes
// on reading its input to the end all the same, its tool calls included.
TEST(ServerTest, ClosedOutputDoesNotEndTheServer) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  testkit::PipeSignalBlocked blocked;
  // More than the read loop takes in one read, so that replies are written
  // (and fail) before the last lines are read.
  std::string input;
  for (int i = 0; i < 300; ++i) input += Padded(i, 1000) + "\n";
  input += BadStatusCall(1) + "\n";
  FdSink out(fds[1]);
  HeldRunner calls;
  Server server(out, calls);
  Serve(server, input);
  EXPECT_TRUE(blocked.Take());  // the writes failed
  close(fds[1]);
  EXPECT_EQ(calls.held(), 1u);  // the last line was read and dispatched
}

}  // namespace
}  // namespace mcp
