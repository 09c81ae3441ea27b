#include "mcp/call_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace mcp {
namespace {

// How long a thread that has finished a call waits for another.
constexpr auto kIdleLinger = std::chrono::seconds(10);

bool startDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::atomic<ThreadStarter> thread_starter{startDetachedThread};

// Every queued task has exactly one thread promised to it: either an idle
// thread that was woken for it (a wake-up token) or a thread started for it.
// A thread takes any task from the queue; the count keeps the promise.
class CallThreads {
 public:
  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ > 0) {
      --idle_;
      ++wakeups_;
      lock.unlock();
      cv_.notify_one();
      return;
    }
    lock.unlock();
    if (!thread_starter.load()([this] { Work(); })) {
      // Out of threads: answer this call here rather than lose it.
      lock.lock();
      std::function<void()> mine = std::move(tasks_.back());
      tasks_.pop_back();
      lock.unlock();
      mine();
    }
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      ++idle_;
      if (!cv_.wait_for(lock, kIdleLinger, [this] { return wakeups_ > 0; })) {
        --idle_;
        return;
      }
      --wakeups_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;     // threads waiting that no task has claimed yet
  int wakeups_ = 0;  // idle threads claimed but not yet awake
};

}  // namespace

void runDetached(std::function<void()> task) {
  // Never destroyed: its threads outlive any static destruction.
  static CallThreads* threads = new CallThreads;
  threads->Run(std::move(task));
}

ThreadStarter setThreadStarter(ThreadStarter starter) { return thread_starter.exchange(starter); }

}  // namespace mcp
