#include "mcp/call_threads.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace mcp {
namespace {

// How long a thread that has finished a call waits for another.
constexpr auto kIdleLinger = std::chrono::seconds(10);

}  // namespace

bool StartDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Bookkeeping: every queued call either has a thread promised to it (an idle
// thread woken for it, or a thread being started for it) or waits for a busy
// thread to finish. A thread takes whichever call is at the front; the counts
// keep the promises. An idle thread means that no call is waiting. A dropped
// call may leave a promise without a call: the thread that keeps it finds
// the queue empty and goes back to wait.

void CallThreads::PushLocked(std::function<void()> task, size_t bytes, uint64_t ticket) {
  queue_.push_back(Call{std::move(task), bytes, ticket});
  if (ticket != 0) tickets_[ticket] = std::prev(queue_.end());
  queued_bytes_ += bytes;
}

std::function<void()> CallThreads::PopLocked() {
  Call call = std::move(queue_.front());
  queue_.pop_front();
  if (call.ticket != 0) tickets_.erase(call.ticket);
  queued_bytes_ -= call.bytes;
  return std::move(call.task);
}

bool CallThreads::Drop(uint64_t ticket) {
  std::function<void()> task;  // let go of outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tickets_.find(ticket);
  if (ticket == 0 || it == tickets_.end()) return false;
  queued_bytes_ -= it->second->bytes;
  task = std::move(it->second->task);
  queue_.erase(it->second);
  tickets_.erase(it);
  return true;
}

bool CallThreads::Run(std::function<void()> task, size_t bytes, uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mu_);
  if (idle_ > 0) {
    PushLocked(std::move(task), bytes, ticket);
    --idle_;
    ++wakeups_;
    ++promised_;
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  if (threads_ >= limits_.running) {
    if (bytes > limits_.waiting_bytes || queued_bytes_ > limits_.waiting_bytes - bytes) return false;
    PushLocked(std::move(task), bytes, ticket);
    return true;
  }
  PushLocked(std::move(task), bytes, ticket);
  ++threads_;
  ++promised_;
  lock.unlock();
  if (start_([this] { Work(); })) return true;

  // No thread to be had: the call now waits like any other.
  lock.lock();
  --threads_;
  --promised_;
  ended_.notify_all();
  if (idle_ > 0) {
    --idle_;
    ++wakeups_;
    ++promised_;
    lock.unlock();
    wake_.notify_one();
  } else if (threads_ == 0) {
    // Nobody will take them: answer the waiting calls here rather than lose
    // them. (With no thread left, none of them was promised to one.)
    while (!queue_.empty()) {
      std::function<void()> next = PopLocked();
      lock.unlock();
      next();
      next = nullptr;
      lock.lock();
    }
  }
  return true;
}

void CallThreads::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  --promised_;  // the call this thread was started for
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = PopLocked();
      lock.unlock();
      task();
      task = nullptr;  // the call's data goes outside the lock
      lock.lock();
      if (queue_.size() > static_cast<size_t>(promised_)) continue;  // a call waits: take it
    }
    ++idle_;
    if (!wake_.wait_for(lock, kIdleLinger, [this] { return wakeups_ > 0 || stopping_; }) ||
        wakeups_ == 0) {
      --idle_;
      --threads_;
      ended_.notify_all();
      return;
    }
    --wakeups_;
    --promised_;
  }
}

CallThreads::~CallThreads() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

}  // namespace mcp
