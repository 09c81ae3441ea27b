/*
 * Builds waiting out of timers that never expire by themselves: a coroutine sleeps on one, and
 * cancelling it is the wake-up. Event has one timer for all its waiters and a flag that says
 * whether it fired; WriteLock gives each waiter its own timer, so that Unlock wakes just the one
 * in front.
 */
#include "bridge/async.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge {

Event::Event(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

void Event::Fire() {
  if (fired_) return;
  // Set before the hooks run, so a hook that calls Fire again returns at once.
  fired_ = true;
  // Hooks cannot remove themselves from here on (see ~Hook), so the list
  // stays whole while it runs.
  for (auto& hook : hooks_) hook();
  hooks_.clear();
  timer_.cancel();
}

asio::awaitable<void> Event::Wait() {
  while (!fired_) {
    boost::system::error_code ec;
    // Cancelling ends the wait with an error; redirecting it into `ec` keeps it from being thrown.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Event::Hook Event::OnFire(std::function<void()> hook) {
  Hook h;
  if (fired_) {
    hook();
    return h;
  }
  h.event_ = this;
  h.it_ = hooks_.insert(hooks_.end(), std::move(hook));
  return h;
}

Event::Hook::Hook(Hook&& other) noexcept : event_(other.event_), it_(other.it_) {
  other.event_ = nullptr;
}

Event::Hook& Event::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    this->~Hook();
    event_ = other.event_;
    it_ = other.it_;
    other.event_ = nullptr;
  }
  return *this;
}

Event::Hook::~Hook() {
  if (event_ != nullptr && !event_->fired_) event_->hooks_.erase(it_);
  event_ = nullptr;
}

asio::awaitable<void> WriteLock::Lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto timer = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  waiters_.push_back(timer);
  boost::system::error_code ec;
  // Unlock hands the lock over by cancelling this timer; locked_ stays true.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void WriteLock::Unlock() {
  if (waiters_.empty()) {
    // Reached only when nobody waits. Otherwise a Lock call that arrives before the woken waiter
    // runs still finds the lock taken and queues.
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->cancel();
}

}  // namespace bridge
