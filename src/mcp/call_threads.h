// The server hands the tool calls that wait on the outside world to a
// CallRunner, one for each lane (web_search in one, the agent tools in the
// other), so that a flood in one lane never keeps a call of the other
// waiting. The runner of a lane, CallThreads, runs its calls on a bounded set
// of threads: at most 16 at once, each on a thread of its own; a call that
// finds them all busy waits in a queue and starts, in order of arrival, as
// soon as one is free. Each lane's queue holds at most 8 MiB of waiting
// calls: each call states what it holds in memory, and one that would pass
// the bound is refused, for the caller to answer. So a flood of calls costs
// neither threads nor memory without bound, and none is lost. A waiting call
// can be dropped (it was cancelled) and then never runs. Threads that finish
// a call wait a while for the next before they end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace mcp {

// Ample for any client: calls wait on the outside world, not on the CPU.
// Half of the process's 32 call threads for each of the two lanes.
inline constexpr int kMaxRunningCalls = 16;
inline constexpr size_t kMaxWaitingBytes = 8 << 20;

// Starts `body` on a new detached thread; false when no thread can be created.
using ThreadStarter = bool (*)(std::function<void()> body);
bool StartDetachedThread(std::function<void()> body);

// Runs tasks away from the caller, or refuses them.
class CallRunner {
 public:
  virtual ~CallRunner() = default;
  // Runs `task` (whose holding costs about `bytes`) now or later, on any
  // thread, and returns at once; false when it refuses `task`, which then
  // never runs. A `ticket` other than 0 lets Drop find the task.
  virtual bool Run(std::function<void()> task, size_t bytes, uint64_t ticket = 0) = 0;
  // Forgets the task of `ticket` if it has not started: true when it was
  // waiting, and then it never runs. False when it has started (or ended, or
  // was never taken).
  virtual bool Drop(uint64_t /*ticket*/) { return false; }
};

struct CallLimits {
  int running = kMaxRunningCalls;
  size_t waiting_bytes = kMaxWaitingBytes;  // the calls in the queue, those about to start included
};

// The runners of the two lanes that run on call threads: web_search in
// one, the agent tools in the other.
struct CallLanes {
  CallRunner& general;
  CallRunner& search;
};

class CallThreads final : public CallRunner {
 public:
  explicit CallThreads(ThreadStarter start = StartDetachedThread, CallLimits limits = {})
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
  bool Run(std::function<void()> task, size_t bytes, uint64_t ticket = 0) override;
  bool Drop(uint64_t ticket) override;

 private:
  struct Call {
    std::function<void()> task;
    size_t bytes;
    uint64_t ticket;
  };
  void Work();
  void PushLocked(std::function<void()> task, size_t bytes, uint64_t ticket);
  std::function<void()> PopLocked();

  ThreadStarter start_;
  CallLimits limits_;
  std::mutex mu_;
  std::condition_variable wake_;   // idle threads wait here for a call
  std::condition_variable ended_;  // the destructor waits here for threads to end
  std::list<Call> queue_;
  std::unordered_map<uint64_t, std::list<Call>::iterator> tickets_;  // the queued calls that have one
  size_t queued_bytes_ = 0;
  int threads_ = 0;   // threads started and not yet ended
  int idle_ = 0;      // threads waiting that no call has claimed yet
  int wakeups_ = 0;   // idle threads claimed but not yet awake
  int promised_ = 0;  // queued calls that a woken or starting thread will take
  bool stopping_ = false;
};

// The call threads of the process: one CallThreads for each lane.
struct LaneThreads {
  explicit LaneThreads(ThreadStarter start = StartDetachedThread) : general(start), search(start) {}
  CallLanes lanes() { return CallLanes{general, search}; }
  CallThreads general;
  CallThreads search;
};

}  // namespace mcp
