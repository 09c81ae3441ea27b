// Runs a coroutine of the bridge to its end on an io_context of the test's
// own and hands back its value, so a test reads like a plain call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace testkit {

namespace asio = boost::asio;

// Runs `a` on `io` until no work is left and returns its value.
template <class T>
T RunToEnd(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace testkit
