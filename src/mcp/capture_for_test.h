// Test helper: points the server's output at a pipe and reads the lines
// written to it, waiting a bounded time for lines written by other threads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mcp/output.h"

namespace mcp {

class OutputCapture {
 public:
  OutputCapture() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_fd_ = fds[0];
      write_fd_ = fds[1];
      // Room for the largest response a test provokes.
      fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
    }
    setOutputFd(write_fd_);
  }
  ~OutputCapture() {
    setOutputFd(STDOUT_FILENO);
    close(read_fd_);
    close(write_fd_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // The next line without its line feed, or none when no whole line arrives
  // within `wait`.
  std::optional<std::string> Line(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      struct pollfd p = {read_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // The next `n` lines in the order written (missing ones are left out).
  std::vector<std::string> Lines(size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto l = Line();
      if (!l) break;
      out.push_back(*l);
    }
    return out;
  }

  // True when nothing more arrives within a short while.
  bool Quiet() { return !Line(std::chrono::milliseconds(50)).has_value(); }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string pending_;
};

}  // namespace mcp
