#include "mcp/call_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// With no thread to be had, each task runs on the caller before Run returns,
// and none is lost.
TEST(CallThreadsTest, RunsTasksOnTheCallerWhenNoThreadStarts) {
  CallThreads threads([](std::function<void()>) { return false; });
  std::vector<int> ran;
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 5; ++i) {
    threads.Run([&ran, i, caller] {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      ran.push_back(i);
    });
    EXPECT_EQ(ran.size(), static_cast<size_t>(i + 1));
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace mcp
