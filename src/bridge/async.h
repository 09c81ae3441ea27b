// Two small coordination pieces for the bridge's coroutines, which all run on
// one Asio io_context thread: a one-shot Event (the run's cancellation, the
// end of a session) and a WriteLock that lets one send at a time onto the
// WebSocket connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <list>
#include <memory>

namespace bridge {

namespace asio = boost::asio;

// Fires once and stays fired. Waiters resume and hooks run when it fires.
// Not thread-safe: use it from the io_context's thread only.
class Event {
 public:
  explicit Event(asio::any_io_executor ex);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool fired() const { return fired_; }
  // Fires the event: runs every hook, in the order added, and wakes waiters.
  void Fire();
  // Returns once the event has fired (at once when it already has).
  asio::awaitable<void> Wait();

  // Runs `hook` when the event fires, or at once when it already has.
  // Removed when the returned handle is destroyed.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&& other) noexcept;
    ~Hook();

   private:
    friend class Event;
    Event* event_ = nullptr;
    std::list<std::function<void()>>::iterator it_;
  };
  [[nodiscard]] Hook OnFire(std::function<void()> hook);

 private:
  bool fired_ = false;
  asio::steady_timer timer_;
  std::list<std::function<void()>> hooks_;
};

// An asynchronous mutex handing the lock to waiters in arrival order.
class WriteLock {
 public:
  explicit WriteLock(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> Lock();
  void Unlock();

 private:
  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace bridge
