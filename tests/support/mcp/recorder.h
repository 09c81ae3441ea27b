// Stand-ins for the server's output and call runner: a sink that keeps the
// lines written to it in memory, and runners that run a tool call at once or
// when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/call_threads.h"
#include "mcp/output.h"

namespace testkit {

// Keeps every line written to it, from any thread.
class LineRecorder final : public mcp::LineSink {
 public:
  void Write(std::string_view lines) override {
    EXPECT_TRUE(lines.ends_with('\n')) << "a piece that does not end its line: " << lines;
    std::lock_guard<std::mutex> lock(mu_);
    ++writes_;
    while (!lines.empty()) {
      std::string_view line = lines.substr(0, lines.find('\n'));
      lines_.emplace_back(line);
      lines.remove_prefix(std::min(lines.size(), line.size() + 1));
    }
    grew_.notify_all();
  }

  // The lines so far, without their line feeds, in the order written.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  // Waits until at least `n` lines have come and returns all there are. A
  // test whose lines never come gets those there are after 20 seconds, so
  // that it fails rather than hangs.
  std::vector<std::string> WaitForLines(size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    grew_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
    return lines_;
  }

  // How many pieces were written: each is one write on a real output.
  size_t Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable grew_;
  std::vector<std::string> lines_;
  size_t writes_ = 0;
};

// Runs each task on the caller before Run returns.
class InlineRunner final : public mcp::CallRunner {
 public:
  bool Run(std::function<void()> task, size_t, uint64_t) override {
    ++runs_;
    task();
    return true;
  }
  int runs() const { return runs_; }

 private:
  int runs_ = 0;
};

// Takes every task and keeps it until the test runs it; for one thread.
class HeldRunner final : public mcp::CallRunner {
 public:
  bool Run(std::function<void()> task, size_t bytes, uint64_t) override {
    held_.push_back(std::move(task));
    bytes_.push_back(bytes);
    return true;
  }
  size_t held() const { return held_.size(); }
  // Makes room for `n` tasks beforehand, so that taking them allocates
  // nothing but the tasks themselves.
  void Reserve(size_t n) { bytes_.reserve(n); }
  // What each task taken was said to cost, in order of arrival.
  const std::vector<size_t>& bytes() const { return bytes_; }
  // Runs the tasks held, in order of arrival, on the caller.
  void RunAll() {
    while (!held_.empty()) {
      std::function<void()> task = std::move(held_.front());
      held_.pop_front();
      task();
    }
  }

 private:
  std::deque<std::function<void()>> held_;
  std::vector<size_t> bytes_;
};

}  // namespace testkit
