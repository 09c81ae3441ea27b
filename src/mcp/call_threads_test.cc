#include "mcp/call_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mcp {
namespace {

// Every task waits until all of them have started: this finishes only if no
// task waits for another to end before it can start.
TEST(CallThreadsTest, NoTaskWaitsForAnother) {
  constexpr int kTasks = 64;
  for (int round = 0; round < 3; ++round) {  // later rounds reuse idle threads
    SCOPED_TRACE(round);
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, finished = 0;
    for (int i = 0; i < kTasks; ++i) {
      runDetached([&] {
        std::unique_lock<std::mutex> lock(mu);
        ++started;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kTasks; });
        ++finished;
        cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == kTasks; }));
    EXPECT_EQ(started, kTasks);
  }
}

}  // namespace
}  // namespace mcp
