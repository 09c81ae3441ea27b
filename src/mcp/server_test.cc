#include "mcp/server.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "mcp/call_threads.h"
#include "mcp/capture_for_test.h"

namespace mcp {
namespace {

constexpr char kPing7[] = R"({"jsonrpc":"2.0","id":7,"result":{}})";

// Runs the read loop over `input` as the whole of standard input.
void Serve(const std::string& input) {
  int fd = memfd_create("stdin", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  serveFd(fd);
  close(fd);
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
    OutputCapture out;
    Serve(c.input);
    EXPECT_EQ(out.Lines(c.replies.size()), c.replies);
    EXPECT_TRUE(out.Quiet());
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
    OutputCapture out;
    Serve(Padded(1, 65535) + "\n" + PingLine(2) + "\n");
    EXPECT_EQ(out.Lines(2), (std::vector<std::string>{PingReply(1), PingReply(2)}));
  }
  {
    SCOPED_TRACE("at the limit without line feed at the end");
    OutputCapture out;
    Serve(PingLine(2) + "\n" + Padded(1, 65535));
    EXPECT_EQ(out.Lines(2), (std::vector<std::string>{PingReply(2), PingReply(1)}));
  }
  {
    SCOPED_TRACE("carriage return counts");
    OutputCapture out;
    Serve(PingLine(2) + "\n" + Padded(1, 65535) + "\r\n" + PingLine(3) + "\n");
    EXPECT_EQ(out.Lines(1), std::vector<std::string>{PingReply(2)});
    EXPECT_TRUE(out.Quiet());
  }
  for (size_t extra : {1, 2, 100000}) {
    SCOPED_TRACE("over the limit by " + std::to_string(extra));
    OutputCapture out;
    Serve(PingLine(2) + "\n" + Padded(1, 65535 + extra) + "\n" + PingLine(3) + "\n");
    EXPECT_EQ(out.Lines(1), std::vector<std::string>{PingReply(2)});
    EXPECT_TRUE(out.Quiet());
  }
  {
    SCOPED_TRACE("over the limit without line feed");
    OutputCapture out;
    Serve(Padded(1, 65536));
    EXPECT_TRUE(out.Quiet());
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
    OutputCapture out;
    Serve(input);
    EXPECT_EQ(out.Lines(replies.size()), replies);
  }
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
    input += R"({"id":)" + std::to_string(2000 + i) +
             R"(,"method":"tools/call","params":{"name":"dev_agents_status","arguments":{"query":5}}})" "\n";
    want.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(2000 + i) +
                   R"(,"result":{"content":[{"text":"Agent tool arguments must be strings","type":"text"}],"isError":true}})");
  }
  OutputCapture out;
  Serve(input);
  std::vector<std::string> got = out.Lines(want.size());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(out.Quiet());
}

// When no thread can be created, a slow tool call is answered on the reader
// before the next line is read: every call still gets its reply, in order.
TEST(ServerTest, ToolCallsAreAnsweredWhenNoThreadStarts) {
  CallThreads none([](std::function<void()>) { return false; });
  CallThreads* saved = setCallThreads(&none);
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    input += R"({"id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"dev_agents_status","arguments":{"query":5}}})" "\n";
    want.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                   R"(,"result":{"content":[{"text":"Agent tool arguments must be strings","type":"text"}],"isError":true}})");
    input += PingLine(100 + i) + "\n";
    want.push_back(PingReply(100 + i));
  }
  OutputCapture out;
  Serve(input);
  setCallThreads(saved);
  EXPECT_EQ(out.Lines(want.size()), want);
  EXPECT_TRUE(out.Quiet());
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
  auto call = [](int id) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"dev_agents_status","arguments":{"query":5}}})";
  };
  auto answer = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"result":{"content":[{"text":"Agent tool arguments must be strings","type":"text"}],"isError":true}})";
  };
  auto refusal = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"error":{"code":-32603,"message":"Too many tool calls are waiting; try again later"}})";
  };
  std::string input;
  for (int i = 0; i < 6; ++i) input += call(i) + "\n";
  input += PingLine(100) + "\n";

  OutputCapture out;
  std::vector<std::thread> workers;
  {
    // One thread, and room in the queue for three calls (the first of them
    // is the one about to start).
    CallThreads threads(hold, CallLimits{1, 3 * (call(0).size() + kWaitingCallOverheadBytes)});
    CallThreads* saved = setCallThreads(&threads);
    Serve(input);
    setCallThreads(saved);
    EXPECT_EQ(out.Lines(4), (std::vector<std::string>{refusal(3), refusal(4), refusal(5), PingReply(100)}));
    EXPECT_TRUE(out.Quiet());
    EXPECT_EQ(held.size(), 1u);
    for (auto& body : held) workers.emplace_back(std::move(body));
    EXPECT_EQ(out.Lines(3), (std::vector<std::string>{answer(0), answer(1), answer(2)}));
  }  // ends the thread
  for (std::thread& w : workers) w.join();
  EXPECT_TRUE(out.Quiet());
}

}  // namespace
}  // namespace mcp
