// Helpers shared by the bridge's tests: running a coroutine to its end on a
// fresh io_context, capturing the diagnostic log, and a scripted WebSocket
// connection.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/websocket.h"

namespace bridge {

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

// Sends standard error into a temporary file while alive; Lines() reads what
// was logged so far.
class LogCapture {
 public:
  LogCapture() {
    file_ = std::tmpfile();
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~LogCapture() { Stop(); }
  void Stop() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string text;
    char buf[65536];
    fseek(file_, 0, SEEK_SET);
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
};

// Hands out scripted messages, then fails every read with a normal close.
// Records every text sent, and fails the test if two sends overlap.
class FakeConnection : public WsConnection {
 public:
  std::deque<WsMessage> inbox;
  std::vector<std::string> sent;
  std::vector<size_t> batches;  // how many texts each WriteTexts call sent
  std::optional<std::string> write_error;  // every send fails with it when set
  bool closed = false;

  asio::awaitable<base::Result<WsMessage>> Read() override {
    // Give the other pump a turn, as a real read would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (closed) co_return base::Fail("use of closed network connection");
    if (inbox.empty()) co_return base::Fail("websocket: close 1000 (normal)");
    WsMessage m = std::move(inbox.front());
    inbox.pop_front();
    co_return m;
  }

  asio::awaitable<base::Result<void>> WriteText(std::string_view text) override {
    EXPECT_FALSE(writing_) << "two sends on the connection at once";
    writing_ = true;
    std::string copy(text);
    // A real send takes several steps; others may run in between.
    for (int i = 0; i < 3; ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    writing_ = false;
    if (write_error) co_return base::Fail(*write_error);
    sent.push_back(std::move(copy));
    co_return base::Result<void>();
  }

  asio::awaitable<base::Result<void>> WriteTexts(const std::vector<std::string>& texts) override {
    batches.push_back(texts.size());
    co_return co_await WsConnection::WriteTexts(texts);
  }

  void Close() override { closed = true; }

 private:
  bool writing_ = false;
};

}  // namespace bridge
