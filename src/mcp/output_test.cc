#include "mcp/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/mcp/pipe_signal.h"
#include "support/mcp/recorder.h"

namespace mcp {
namespace {

using testkit::LineRecorder;
using testkit::PipeSignalBlocked;

json::Value Literal(const char* text) { return json::Value::NumberLiteral(text); }

TEST(OutputTest, WritersFormOneResponseLine) {
  LineRecorder out;
  writeResult(out, Literal("7"), "{}");
  writeResult(out, std::nullopt, "{}");
  writeError(out, Literal("5"), -32601, "Unknown method: x");
  writeError(out, json::Value::String("a"), -32602, "Unknown tool: ");
  writeText(out, Literal("7.0"), "Hello");
  writeText(out, std::nullopt, "");
  WriteToolError(out, Literal("1e3"), "boom");
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{
                             R"({"jsonrpc":"2.0","id":7,"result":{}})",
                             R"({"jsonrpc":"2.0","result":{}})",
                             R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Unknown method: x"}})",
                             R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"Unknown tool: "}})",
                             R"({"jsonrpc":"2.0","id":7.0,"result":{"content":[{"text":"Hello","type":"text"}]}})",
                             R"({"jsonrpc":"2.0","result":{"content":[{"text":"","type":"text"}]}})",
                             R"({"jsonrpc":"2.0","id":1e3,"result":{"content":[{"text":"boom","type":"text"}],"isError":true}})",
                         }));
  EXPECT_EQ(out.Writes(), 7u);  // one write a line
}

TEST(OutputTest, TextIsEscapedByTheWireRules) {
  LineRecorder out;
  writeText(out, Literal("1"), "<b>a&b</b> \"q\"\n\u2028 \xff");
  writeError(out, Literal("2"), -32603, "<fail>");
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{
                             R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"\u003cb\u003ea\u0026b\u003c/b\u003e \"q\"\n\u2028 \ufffd","type":"text"}]}})",
                             R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"\u003cfail\u003e"}})",
                         }));
}

TEST(OutputTest, StructuredIdIsWrittenWithSortedKeys) {
  auto id = json::Parse(R"({"b":[1,{"d":1,"c":2}],"a":null})", json::Numbers::Literal);
  ASSERT_TRUE(id.has_value());
  LineRecorder out;
  writeResult(out, *id, "{}");
  EXPECT_EQ(out.Lines(), std::vector<std::string>{
                             R"({"jsonrpc":"2.0","id":{"a":null,"b":[1,{"c":2,"d":1}]},"result":{}})"});
}

// Everything that can be read from `fd` until its end.
std::string ReadToEnd(int fd) {
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

// Lines written to a pipe from many threads at once come out whole, even
// lines larger than the pipe holds, which the kernel would split.
TEST(OutputTest, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string got;
  std::thread reader([&] { got = ReadToEnd(fds[0]); });
  constexpr int kThreads = 8, kEach = 20;
  const std::string big(100000, 'x');
  {
    FdSink out(fds[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) writeText(out, json::Value::Number(t), big);
      });
    }
    for (auto& t : threads) t.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  const std::string tail = R"(,"result":{"content":[{"text":")" + big + R"(","type":"text"}]}})";
  size_t lines = 0;
  for (size_t start = 0; start < got.size(); ++lines) {
    size_t lf = got.find('\n', start);
    ASSERT_NE(lf, std::string::npos);
    std::string_view line(got.data() + start, lf - start);
    ASSERT_TRUE(line.starts_with(R"({"jsonrpc":"2.0","id":)")) << line.substr(0, 40);
    ASSERT_TRUE(line.ends_with(tail)) << "line " << lines << " is broken";
    start = lf + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
}

// A write to a pipe nobody reads, or to no descriptor at all, fails; the
// sink returns quietly, and the next write is tried all the same.
TEST(OutputTest, WriteErrorsAreIgnored) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  PipeSignalBlocked blocked;
  FdSink closed(fds[1]);
  writeResult(closed, Literal("1"), "{}");
  EXPECT_TRUE(blocked.Take());  // the write did meet the closed pipe
  writeResult(closed, Literal("2"), "{}");
  EXPECT_TRUE(blocked.Take());
  close(fds[1]);
  FdSink none(-1);
  writeResult(none, Literal("3"), "{}");
  EXPECT_FALSE(blocked.Take());
}

// A batch holds the lines written to it until flushed, then hands them on
// in one piece; lines written to the sink itself go straight out.
TEST(OutputTest, BatchGathersLinesUntilFlushed) {
  LineRecorder out;
  {
    LineBatch batch(out);
    writeResult(batch, Literal("1"), "{}");
    writeResult(batch, Literal("2"), "{}");
    writeResult(out, Literal("3"), "{}");
    EXPECT_EQ(out.Lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":3,"result":{}})"});
    batch.Flush();
    EXPECT_EQ(out.Lines(), (std::vector<std::string>{R"({"jsonrpc":"2.0","id":3,"result":{}})",
                                                     R"({"jsonrpc":"2.0","id":1,"result":{}})",
                                                     R"({"jsonrpc":"2.0","id":2,"result":{}})"}));
    EXPECT_EQ(out.Writes(), 2u);
    batch.Flush();  // nothing gathered: nothing written
    EXPECT_EQ(out.Writes(), 2u);
    writeResult(batch, Literal("4"), "{}");
    EXPECT_EQ(out.Lines().size(), 3u);
  }  // flushes
  EXPECT_EQ(out.Lines().back(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_EQ(out.Writes(), 3u);
}

// Once 64 KiB have gathered they go out without waiting for a flush.
TEST(OutputTest, BatchHandsOnWhatGathersPast64KiB) {
  LineRecorder out;
  LineBatch batch(out);
  const std::string line = std::string(1023, 'x') + "\n";
  for (int i = 0; i < 63; ++i) batch.Write(line);
  EXPECT_EQ(out.Writes(), 0u);
  batch.Write(line);  // 64 KiB
  EXPECT_EQ(out.Writes(), 1u);
  EXPECT_EQ(out.Lines().size(), 64u);
  batch.Flush();
  EXPECT_EQ(out.Writes(), 1u);
}

}  // namespace
}  // namespace mcp
