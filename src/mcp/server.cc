#include "mcp/server.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <utility>

#include "mcp/call_threads.h"
#include "mcp/handle.h"
#include "mcp/output.h"
#include "mcp/tool_call.h"
#include "rpc/records.h"

namespace mcp {
namespace {

// Room for one whole line at the limit plus as much again for reading ahead,
// so a read never has to wait for the consumer to make space.
constexpr size_t kBufferBytes = 2 * (kMaxLineBytes + 1);

void dispatchLine(std::string_view line) {
  base::Result<rpc::Request> request =
      rpc::DecodeRequest(line, json::Numbers::Literal, /*allow_trailing=*/true);
  if (!request) return;  // not a request: no reply, no diagnostic
  if (request->method == "tools/call") {
    // A call that is answered in microseconds holds up nothing; only the
    // tools that wait on the outside world get a thread of their own.
    if (answerQuickToolCall(request->id, request->params)) return;
    auto owned = std::make_shared<rpc::Request>(std::move(*request));
    if (!runDetached([owned] { handle(*owned); }, line.size() + kWaitingCallOverheadBytes)) {
      // Answered rather than dropped, so the client is never left waiting;
      // the reader reads on, and pings are still answered.
      writeError(owned->id, -32603, kTooManyWaitingMessage);
    }
    return;
  }
  handle(*request);
}

// Handles one line without its line feed; false when it is over the limit.
bool takeLine(std::string_view line) {
  if (line.size() > kMaxLineBytes) return false;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty()) dispatchLine(line);
  return true;
}

// Catching SIGPIPE with a handler that does nothing, unlike ignoring it,
// leaves the default in place for the child processes the tools start.
void ignorePipeSignal(int) {}

}  // namespace

void serveFd(int fd) {
  std::unique_ptr<char[]> buf(new char[kBufferBytes]);
  // Replies to the lines already read go out together, before the next read.
  OutputBatch batch;
  size_t start = 0;  // first byte of the line being read
  size_t scan = 0;   // bytes before this offset hold no line feed
  size_t end = 0;    // end of the bytes read so far
  for (;;) {
    while (const void* lf = memchr(buf.get() + scan, '\n', end - scan)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf.get());
      if (!takeLine(std::string_view(buf.get() + start, at - start))) return;
      start = scan = at + 1;
    }
    scan = end;
    if (end - start > kMaxLineBytes) return;  // no line feed within the limit
    if (start > 0) {
      memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      scan = end;
      start = 0;
    }
    batch.flush();
    ssize_t n = read(fd, buf.get() + end, kBufferBytes - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of input or a read error: the last line may lack its line feed.
      if (end > start) takeLine(std::string_view(buf.get() + start, end - start));
      return;
    }
    end += static_cast<size_t>(n);
  }
}

void RunMCPServer() {
  // A client that goes away must not kill us mid-write; the lost reply is
  // ignored and the read loop sees the end of input.
  struct sigaction sa = {};
  sa.sa_handler = ignorePipeSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
  serveFd(STDIN_FILENO);
}

}  // namespace mcp
