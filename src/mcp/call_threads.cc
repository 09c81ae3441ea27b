#include "mcp/call_threads.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace mcp {
namespace {

// How long a thread that has finished a call waits for another.
constexpr auto kIdleLinger = std::chrono::seconds(10);

// The call threads a test put in place of the process's own, if any.
std::atomic<CallThreads*> replaced{nullptr};

}  // namespace

bool startDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Every queued task has exactly one thread promised to it: either an idle
// thread that was woken for it (a wake-up token) or a thread started for it.
// A thread takes any task from the queue; the count keeps the promise.
void CallThreads::Run(std::function<void()> task) {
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
  if (!start_([this] { Work(); })) {
    // Out of threads: answer this call here rather than lose it.
    lock.lock();
    std::function<void()> mine = std::move(tasks_.back());
    tasks_.pop_back();
    lock.unlock();
    mine();
  }
}

void CallThreads::Work() {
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

void runDetached(std::function<void()> task) {
  if (CallThreads* threads = replaced.load()) return threads->Run(std::move(task));
  // Made on the first call, never destroyed: its threads outlive any static
  // destruction.
  static CallThreads* threads = new CallThreads;
  threads->Run(std::move(task));
}

CallThreads* setCallThreads(CallThreads* threads) { return replaced.exchange(threads); }

}  // namespace mcp
