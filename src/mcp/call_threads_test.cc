#include "mcp/call_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mcp {
namespace {

using std::chrono::seconds;

// A gate that tasks wait at until it opens, and a log of what ran.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most_running = 0, finished = 0;
  std::vector<int> started;

  // A task that notes its start, waits for the gate and then ends.
  std::function<void()> Task(int id) {
    return [this, id] {
      std::unique_lock<std::mutex> lock(mu);
      started.push_back(id);
      most_running = std::max(most_running, ++running);
      cv.notify_all();
      cv.wait_for(lock, seconds(20), [this] { return open; });
      --running;
      ++finished;
      cv.notify_all();
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  // Waits until `pred` holds (false after 20 s).
  template <class Pred>
  bool Until(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(20), pred);
  }
};

// Up to the limit, no call waits for another: every one of them starts while
// all the others still run. Beyond it, calls wait; a thread that finishes a
// call takes the next.
TEST(CallThreadsTest, RunsUpToTheLimitAtOnceAndTheRestInOrder) {
  constexpr int kLimit = 4, kCalls = 12;
  Gate gate;
  {
    CallThreads threads(StartDetachedThread, CallLimits{kLimit, 1 << 20});
    for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(threads.Run(gate.Task(i), 10));
    ASSERT_TRUE(gate.Until([&] { return gate.running == kLimit; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time for a fifth, were there one
    EXPECT_EQ(gate.running, kLimit);
    gate.Open();
    ASSERT_TRUE(gate.Until([&] { return gate.finished == kCalls; }));
  }  // waits for its threads to end
  EXPECT_EQ(gate.most_running, kLimit);
  // The first four calls took the four threads; the others waited and ran
  // after them (their order is shown with one thread below).
  ASSERT_EQ(gate.started.size(), static_cast<size_t>(kCalls));
  std::sort(gate.started.begin(), gate.started.begin() + kLimit);
  std::sort(gate.started.begin() + kLimit, gate.started.end());
  EXPECT_EQ(gate.started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// The queue takes calls up to its bound in bytes, counting every call in it;
// a call that would pass it is refused and never runs, while smaller ones
// that still fit are taken. Those taken all run, in order of arrival, once a
// thread is free.
TEST(CallThreadsTest, RefusesCallsBeyondTheQueueBound) {
  Gate gate;
  {
    CallThreads threads(StartDetachedThread, CallLimits{1, 100});
    ASSERT_TRUE(threads.Run(gate.Task(0), 10));
    ASSERT_TRUE(gate.Until([&] { return gate.running == 1; }));  // out of the queue
    struct Call {
      int id;
      size_t bytes;
      bool taken;
    } calls[] = {{1, 40, true}, {2, 40, true}, {3, 40, false}, {4, 21, false},
                 {5, 20, true}, {6, 0, true},  {7, 1, false},   {8, 101, false}};
    for (const Call& c : calls) {
      SCOPED_TRACE(c.id);
      EXPECT_EQ(threads.Run(gate.Task(c.id), c.bytes), c.taken);
    }
    gate.Open();
    ASSERT_TRUE(gate.Until([&] { return gate.finished == 5; }));
  }
  EXPECT_EQ(gate.started, (std::vector<int>{0, 1, 2, 5, 6}));
}

// With no thread to be had at all, each task runs on the caller before Run
// returns, and none is lost.
TEST(CallThreadsTest, RunsTasksOnTheCallerWhenNoThreadStarts) {
  CallThreads threads([](std::function<void()>) { return false; });
  std::vector<int> ran;
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(threads.Run([&ran, i, caller] {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      ran.push_back(i);
    }, 0));
    EXPECT_EQ(ran.size(), static_cast<size_t>(i + 1));
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

// When a further thread cannot be made, a call waits for the threads there
// are instead of running on the caller.
TEST(CallThreadsTest, WaitsForTheThreadsThereAreWhenNoMoreStart) {
  static std::atomic<int> starts{0};
  starts = 0;
  auto one_thread = [](std::function<void()> body) {
    return starts++ == 0 && StartDetachedThread(std::move(body));
  };
  Gate gate;
  {
    CallThreads threads(one_thread);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(threads.Run(gate.Task(i), 0));
    ASSERT_TRUE(gate.Until([&] { return gate.running == 1; }));
    EXPECT_EQ(gate.started, std::vector<int>{0});  // nothing ran on this thread
    gate.Open();
    ASSERT_TRUE(gate.Until([&] { return gate.finished == 4; }));
  }
  EXPECT_EQ(gate.started, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(gate.most_running, 1);
}

}  // namespace
}  // namespace mcp
