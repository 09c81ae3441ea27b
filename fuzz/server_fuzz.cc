// Any bytes as lines on the server's input: every line is decoded and
// dispatched as the read loop does (tool calls that would reach outside the
// process are recorded instead of run), nothing crashes, and every response
// written is one line of valid JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/value.h"
#include "mcp/handle.h"
#include "mcp/output.h"
#include "mcp/tool_call.h"
#include "rpc/records.h"

namespace {

int OutputFd() {
  static int fd = [] {
    int f = memfd_create("server-fuzz-out", 0);
    mcp::setOutputFd(f);
    return f;
  }();
  return fd;
}

void CheckOutput(int fd) {
  off_t size = lseek(fd, 0, SEEK_CUR);
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0 && pread(fd, out.data(), out.size(), 0) != size) abort();
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) abort();  // every response ends its line
    if (!json::Valid(std::string_view(out).substr(start, nl - start))) abort();
    start = nl + 1;
  }
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = OutputFd();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t recorded_calls = 0;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.size() > 65535) continue;
    auto request = rpc::DecodeRequest(line, json::Numbers::Literal, true);
    if (!request) continue;
    if (request->method == "tools/call") {
      if (!mcp::answerQuickToolCall(request->id, request->params)) ++recorded_calls;
    } else {
      mcp::handle(*request);
    }
  }
  CheckOutput(fd);
  return static_cast<int>(recorded_calls * 0);
}
