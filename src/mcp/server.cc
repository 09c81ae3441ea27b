#include "mcp/server.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "mcp/handle.h"
#include "mcp/tool_call.h"
#include "rpc/records.h"

namespace mcp {
namespace {

// Room for one whole line at the limit plus as much again for reading ahead,
// so a read never has to wait for the consumer to make space.
constexpr size_t kBufferBytes = 2 * (kMaxLineBytes + 1);

}  // namespace

void Server::Dispatch(std::string_view line, LineBatch& replies) {
  base::Result<rpc::Request> request =
      rpc::DecodeRequest(line, json::Numbers::Literal, /*allow_trailing=*/true);
  if (!request) return;  // not a request: no reply, no diagnostic
  if (request->method != "tools/call") return handle(replies, *request);
  // A call that is answered in microseconds holds up nothing; only the
  // tools that wait on the outside world go to the runner.
  if (answerQuickToolCall(replies, request->id, request->params)) return;
  // The replies so far go out first: a runner may run the call at once,
  // on this thread, writing straight to the output.
  replies.Flush();
  auto owned = std::make_shared<rpc::Request>(std::move(*request));
  LineSink& out = out_;
  if (!calls_.Run([owned, &out] { handle(out, *owned); },
                  line.size() + kWaitingCallOverheadBytes)) {
    // Answered rather than dropped, so the client is never left waiting;
    // the reader reads on, and pings are still answered.
    writeError(replies, owned->id, -32603, kTooManyWaitingMessage);
  }
}

// Handles one line without its line feed; false when it is over the limit.
bool Server::TakeLine(std::string_view line, LineBatch& replies) {
  if (line.size() > kMaxLineBytes) return false;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty()) Dispatch(line, replies);
  return true;
}

void Server::Serve(int fd) {
  std::unique_ptr<char[]> buf(new char[kBufferBytes]);
  // Replies to the lines already read go out together, before the next read.
  LineBatch replies(out_);
  size_t start = 0;  // first byte of the line being read
  size_t scan = 0;   // bytes before this offset hold no line feed
  size_t end = 0;    // end of the bytes read so far
  for (;;) {
    while (const void* lf = memchr(buf.get() + scan, '\n', end - scan)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf.get());
      if (!TakeLine(std::string_view(buf.get() + start, at - start), replies)) return;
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
    replies.Flush();
    ssize_t n = read(fd, buf.get() + end, kBufferBytes - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of input or a read error: the last line may lack its line feed.
      if (end > start) TakeLine(std::string_view(buf.get() + start, end - start), replies);
      return;
    }
    end += static_cast<size_t>(n);
  }
}

void RunMCPServer() {
  // A client that goes away does not kill us mid-write (SIGPIPE is caught,
  // see app): the lost reply is ignored and the read loop sees the end of
  // input.
  // Never destroyed: tool calls still running when the input ends may write
  // while the process ends.
  static FdSink* const out = new FdSink(STDOUT_FILENO);
  static CallThreads* const calls = new CallThreads;
  Server(*out, *calls).Serve(STDIN_FILENO);
}

}  // namespace mcp
