// Any bytes as the server's input: the read loop decodes and dispatches
// every line (tool calls that would reach outside the process are counted
// instead of run), nothing crashes, and every response written is one line
// of valid JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "json/value.h"
#include "mcp/call_threads.h"
#include "mcp/output.h"
#include "mcp/server.h"

namespace {

// Checks each piece as it is written.
class CheckingSink final : public mcp::LineSink {
 public:
  void Write(std::string_view lines) override {
    while (!lines.empty()) {
      size_t lf = lines.find('\n');
      if (lf == std::string_view::npos) abort();  // every response ends its line
      if (!json::Valid(lines.substr(0, lf))) abort();
      lines.remove_prefix(lf + 1);
    }
  }
};

class CountingRunner final : public mcp::CallRunner {
 public:
  bool Run(std::function<void()>, size_t, uint64_t) override {
    ++calls;
    return true;
  }
  size_t calls = 0;
};

int InputFd() {
  static int fd = memfd_create("server-fuzz-in", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = InputFd();
  if (ftruncate(fd, 0) != 0) abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  if (lseek(fd, 0, SEEK_SET) != 0) abort();
  CheckingSink out;
  CountingRunner calls;
  mcp::Server(out, calls).Serve(fd);
  return 0;
}
