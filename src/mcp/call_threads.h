// The server hands the tool calls that wait on the outside world to a
// CallRunner. The one it uses, CallThreads, runs them on a bounded set of
// threads. At most 32 calls run at once, each on a thread of its own; a call
// that finds them all busy waits in a queue and starts, in order of arrival,
// as soon as one is free. The queue holds at most 16 MiB of waiting calls:
// each call states its size, and one that would pass the bound is refused,
// for the caller to answer. So a flood of calls costs neither threads nor
// memory without bound, and none is lost. Threads that finish a call wait a
// while for the next before they end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace mcp {

// Ample for any client: calls wait on the outside world, not on the CPU.
inline constexpr int kMaxRunningCalls = 32;
inline constexpr size_t kMaxWaitingBytes = 16 << 20;

// Starts `body` on a new detached thread; false when no thread can be created.
using ThreadStarter = bool (*)(std::function<void()> body);
bool startDetachedThread(std::function<void()> body);

// Runs tasks away from the caller, or refuses them.
class CallRunner {
 public:
  virtual ~CallRunner() = default;
  // Runs `task` (whose holding costs about `bytes`) now or later, on any
  // thread, and returns at once; false when it refuses `task`, which then
  // never runs.
  virtual bool Run(std::function<void()> task, size_t bytes) = 0;
};

struct CallLimits {
  int running = kMaxRunningCalls;
  size_t waiting_bytes = kMaxWaitingBytes;  // the calls in the queue, those about to start included
};

class CallThreads final : public CallRunner {
 public:
  explicit CallThreads(ThreadStarter start = startDetachedThread, CallLimits limits = {})
      : start_(start), limits_(limits) {}
  // Waits for the calls in hand to finish and for its threads to end.
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Starts `task` on an idle thread, or on a new one while fewer than the
  // limit exist, or else queues it behind the calls already waiting; returns
  // at once. Returns false, leaving `task` unrun, when its `bytes` would take
  // the queue past its bound. When no thread can be created and none is
  // running, runs `task` (and any queued before it) on the calling thread.
  bool Run(std::function<void()> task, size_t bytes) override;

 private:
  struct Call {
    std::function<void()> task;
    size_t bytes;
  };
  void Work();
  void PushLocked(std::function<void()> task, size_t bytes);
  std::function<void()> PopLocked();

  ThreadStarter start_;
  CallLimits limits_;
  std::mutex mu_;
  std::condition_variable wake_;   // idle threads wait here for a call
  std::condition_variable ended_;  // the destructor waits here for threads to end
  std::deque<Call> queue_;
  size_t queued_bytes_ = 0;
  int threads_ = 0;   // threads started and not yet ended
  int idle_ = 0;      // threads waiting that no call has claimed yet
  int wakeups_ = 0;   // idle threads claimed but not yet awake
  int promised_ = 0;  // queued calls that a woken or starting thread will take
  bool stopping_ = false;
};

}  // namespace mcp
