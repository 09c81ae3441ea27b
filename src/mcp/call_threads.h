// Runs tool calls each on a thread of its own. A call never waits for
// another: it goes to a thread that is idle at that moment or to a new one.
// Threads that finish a call wait a while for the next before they end, so a
// steady stream of calls does not pay for a thread each.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace mcp {

// Starts `body` on a new detached thread; false when no thread can be created.
using ThreadStarter = bool (*)(std::function<void()> body);
bool startDetachedThread(std::function<void()> body);

class CallThreads {
 public:
  explicit CallThreads(ThreadStarter start = startDetachedThread) : start_(start) {}
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Starts `task` on an idle thread or a new one and returns at once. When
  // no thread can be created, runs `task` on the calling thread before
  // returning. Threads it started must end before it is destroyed.
  void Run(std::function<void()> task);

 private:
  void Work();

  ThreadStarter start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;     // threads waiting that no task has claimed yet
  int wakeups_ = 0;  // idle threads claimed but not yet awake
};

// Runs `task` on the process's call threads (see CallThreads::Run). Tasks
// still running when the process ends are abandoned.
void runDetached(std::function<void()> task);

// Makes runDetached use `threads` (tests), or the process's own call threads
// again when null; returns the call threads put in place before, or null.
CallThreads* setCallThreads(CallThreads* threads);

}  // namespace mcp
