#include "mcp/output.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "mcp/capture_for_test.h"

namespace mcp {
namespace {

json::Value Literal(const char* text) { return json::Value::NumberLiteral(text); }

TEST(OutputTest, WritersFormOneResponseLine) {
  OutputCapture out;
  writeResult(Literal("7"), "{}");
  writeResult(std::nullopt, "{}");
  writeError(Literal("5"), -32601, "Unknown method: x");
  writeError(json::Value::String("a"), -32602, "Unknown tool: ");
  writeText(Literal("7.0"), "Hello");
  writeText(std::nullopt, "");
  writeToolError(Literal("1e3"), "boom");
  EXPECT_EQ(out.Lines(7), (std::vector<std::string>{
                              R"({"jsonrpc":"2.0","id":7,"result":{}})",
                              R"({"jsonrpc":"2.0","result":{}})",
                              R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Unknown method: x"}})",
                              R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"Unknown tool: "}})",
                              R"({"jsonrpc":"2.0","id":7.0,"result":{"content":[{"text":"Hello","type":"text"}]}})",
                              R"({"jsonrpc":"2.0","result":{"content":[{"text":"","type":"text"}]}})",
                              R"({"jsonrpc":"2.0","id":1e3,"result":{"content":[{"text":"boom","type":"text"}],"isError":true}})",
                          }));
  EXPECT_TRUE(out.Quiet());
}

TEST(OutputTest, TextIsEscapedByTheWireRules) {
  OutputCapture out;
  writeText(Literal("1"), "<b>a&b</b> \"q\"\n\u2028 \xff");
  writeError(Literal("2"), -32603, "<fail>");
  EXPECT_EQ(*out.Line(),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"\u003cb\u003ea\u0026b\u003c/b\u003e \"q\"\n\u2028 \ufffd","type":"text"}]}})");
  EXPECT_EQ(*out.Line(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"\u003cfail\u003e"}})");
}

TEST(OutputTest, StructuredIdIsWrittenWithSortedKeys) {
  auto id = json::Parse(R"({"b":[1,{"d":1,"c":2}],"a":null})", json::Numbers::Literal);
  ASSERT_TRUE(id.has_value());
  OutputCapture out;
  writeResult(*id, "{}");
  EXPECT_EQ(*out.Line(), R"({"jsonrpc":"2.0","id":{"a":null,"b":[1,{"c":2,"d":1}]},"result":{}})");
}

// Lines written from many threads at once come out whole.
TEST(OutputTest, ConcurrentLinesNeverInterleave) {
  OutputCapture out;
  constexpr int kThreads = 8, kEach = 50;
  const std::string big(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) writeText(json::Value::Number(t), big);
    });
  }
  const std::string tail = R"(,"result":{"content":[{"text":")" + big + R"(","type":"text"}]}})";
  for (const std::string& line : out.Lines(kThreads * kEach)) {
    EXPECT_TRUE(line.starts_with(R"({"jsonrpc":"2.0","id":)")) << line.substr(0, 40);
    EXPECT_TRUE(line.ends_with(tail));
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(out.Quiet());
}

TEST(OutputTest, WriteErrorsAreIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  setOutputFd(fds[1]);
  writeResult(Literal("1"), "{}");  // EPIPE: must return quietly
  setOutputFd(-1);
  writeResult(Literal("1"), "{}");  // EBADF likewise
  setOutputFd(STDOUT_FILENO);
  close(fds[1]);
}

// A batch holds its thread's lines until flushed; other threads' lines
// go straight out.
TEST(OutputTest, BatchGathersThisThreadsLines) {
  OutputCapture out;
  {
    OutputBatch batch;
    writeResult(Literal("1"), "{}");
    writeResult(Literal("2"), "{}");
    std::thread([] { writeResult(Literal("3"), "{}"); }).join();
    EXPECT_EQ(out.Line().value_or("<none>"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    EXPECT_TRUE(out.Quiet());
    batch.flush();
    EXPECT_EQ(out.Lines(2), (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})",
                                                      R"({"jsonrpc":"2.0","id":2,"result":{}})"}));
    writeResult(Literal("4"), "{}");
  }
  EXPECT_EQ(out.Line().value_or("<none>"), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  writeResult(Literal("5"), "{}");  // no batch any more: written at once
  EXPECT_EQ(out.Line().value_or("<none>"), R"({"jsonrpc":"2.0","id":5,"result":{}})");
}

}  // namespace
}  // namespace mcp
