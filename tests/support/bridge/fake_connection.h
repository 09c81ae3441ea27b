// A scripted WebSocket connection for the tests of the pumps: the endpoint's
// messages are queued beforehand, what the bridge sends is recorded.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/pumps.h"
#include "bridge/websocket.h"

namespace testkit {

namespace asio = boost::asio;

// Hands out scripted messages, then fails every read with a normal close
// (or waits, with stay_open).
// Records every text sent, and fails the test if two sends overlap.
class FakeConnection : public bridge::WsConnection {
 public:
  std::deque<bridge::WsMessage> inbox;
  std::vector<std::string> sent;
  std::vector<size_t> batches;  // how many texts each WriteTexts call sent
  std::optional<std::string> write_error;  // every send fails with it when set
  bool closed = false;
  std::optional<int> close_code;  // of the close frame sent, if any
  // When set, a read with nothing queued waits until it is cancelled, as
  // one from a quiet endpoint would, instead of failing with a close.
  bool stay_open = false;

  asio::awaitable<base::Result<bridge::WsMessage>> Read() override {
    // Give the other pump a turn, as a real read would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (closed) co_return base::Fail("use of closed network connection");
    if (inbox.empty() && stay_open) {
      co_await bridge::UntilCancelled();
      co_return base::Fail("operation was canceled");
    }
    if (inbox.empty()) co_return base::Fail("websocket: close 1000 (normal)");
    bridge::WsMessage m = std::move(inbox.front());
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
    co_return co_await bridge::WsConnection::WriteTexts(texts);
  }

  void Close() override { closed = true; }

  asio::awaitable<void> CloseWithCode(int code) override {
    EXPECT_FALSE(writing_) << "a close frame while a send is under way";
    close_code = code;
    closed = true;
    co_return;
  }

 private:
  bool writing_ = false;
};

}  // namespace testkit
