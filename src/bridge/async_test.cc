/*
 * Drives Event and WriteLock with coroutines on a local io_context, all on the test's own thread.
 * The contexts are run by hand, so each test decides when the coroutines make progress.
 */
#include "bridge/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

namespace bridge {
namespace {

TEST(EventTest, FiresHooksOnceAndWakesWaiters) {
  asio::io_context io;
  Event event(io.get_executor());
  std::vector<std::string> seen;
  auto kept = event.OnFire([&] { seen.push_back("kept"); });
  {
    // This handle dies at the end of the block, which removes its hook before the event fires.
    auto dropped = event.OnFire([&] { seen.push_back("dropped"); });
  }
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await event.Wait();
      ++woken;
    }, asio::detached);
  }
  // Starts the coroutines and returns once they are all suspended in Wait; run() would block here,
  // as nothing has fired yet.
  io.poll();
  EXPECT_EQ(woken, 0);
  event.Fire();
  // A second Fire must not run the hook again.
  event.Fire();
  io.run();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(seen, std::vector<std::string>{"kept"});
  // Once fired, a new hook runs at once and Wait returns at once.
  auto late = event.OnFire([&] { seen.push_back("late"); });
  EXPECT_EQ(seen.back(), "late");
  // run() left the context stopped when it ran out of work, and without a restart the next run()
  // would return at once.
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await event.Wait();
    ++woken;
  }, asio::detached);
  io.run();
  EXPECT_EQ(woken, 4);
}

// The lock goes to waiters in the order they asked, one holder at a time.
TEST(WriteLockTest, HandsTheLockOverInOrder) {
  asio::io_context io;
  WriteLock lock(io.get_executor());
  std::vector<int> order;
  int holders = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      co_await lock.Lock();
      EXPECT_EQ(++holders, 1);
      order.push_back(i);
      // Suspends while holding the lock, so the other coroutines get to call Lock and queue up.
      co_await asio::post(io, asio::use_awaitable);
      --holders;
      lock.Unlock();
    }, asio::detached);
  }
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace bridge
