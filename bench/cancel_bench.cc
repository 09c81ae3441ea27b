// Cancelling tool calls that wait for their lane, with many waiting: the
// cost of one cancellation when the waiting calls' ids were computed to share
// one hash of the C++ library (tests/support/mcp/colliding_ids.h), beside ids
// that do not. The reader does this work, so it is how long a flood of
// cancellations holds every other message.
//
//   cancel_bench [WAITING [CANCELLED]]   (default 16000 and 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcp/tool_call.h"
#include "support/mcp/colliding_ids.h"

namespace {

using Clock = std::chrono::steady_clock;

// A lane that holds every call until it is dropped, as a lane whose threads
// are all busy does.
class HoldingLane final : public mcp::CallRunner {
 public:
  bool Run(std::function<void()> task, size_t, uint64_t ticket) override {
    held_.emplace(ticket, std::move(task));
    return true;
  }
  bool Drop(uint64_t ticket) override { return held_.erase(ticket) == 1; }

 private:
  std::unordered_map<uint64_t, std::function<void()>> held_;
};

class NullSink final : public mcp::LineSink {
 public:
  void Write(std::string_view) override {}
};

// Milliseconds taken by cancelling `cancelled` of the calls of `ids`, all
// waiting, spread over them.
double CancelAll(const std::vector<std::string>& ids, size_t cancelled) {
  NullSink out;
  HoldingLane lane;
  mcp::ToolCalls calls(out, mcp::CallLanes{lane, lane});
  const std::string params = R"({"name":"dev_agents_status"})";
  for (const std::string& id : ids) {
    calls.Start(out, json::Parse(id, json::Numbers::Literal).value(), params);
  }
  std::vector<std::string> cancels;
  const size_t step = ids.size() / cancelled;
  for (size_t i = 0; i < cancelled; ++i) cancels.push_back(R"({"requestId":)" + ids[i * step] + "}");
  const Clock::time_point start = Clock::now();
  for (const std::string& c : cancels) calls.Cancel(c);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (calls.InFlight() != ids.size() - cancelled) {
    std::fprintf(stderr, "cancellations missed their calls\n");
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t waiting = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16000;
  const size_t cancelled = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  if (waiting == 0 || cancelled == 0 || cancelled > waiting) {
    std::fprintf(stderr, "usage: cancel_bench [WAITING [CANCELLED]] (0 < CANCELLED <= WAITING)\n");
    return 2;
  }
  std::vector<std::string> colliding = testkit::CollidingIds(waiting);
  std::vector<std::string> distinct;
  for (size_t i = 0; i < waiting; ++i) {
    // As long as the colliding ids, and of the same shape.
    char id[32];
    std::snprintf(id, sizeof id, "\"cancel-%016zu\"", i);
    distinct.push_back(id);
  }
  std::printf("%zu waiting calls, %zu cancelled\n", waiting, cancelled);
  for (const auto& [name, ids] : {std::pair{"colliding ids", &colliding}, std::pair{"distinct ids", &distinct}}) {
    const double ms = CancelAll(*ids, cancelled);
    std::printf("  %-14s %9.1f ms in all, %8.2f us per cancellation\n", name, ms,
                ms * 1000 / static_cast<double>(cancelled));
  }
  return 0;
}
