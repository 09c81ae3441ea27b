#include "mcp/server.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "mcp/handle.h"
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
  handle(replies, *request, calls_);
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
    // An input left non-blocking by whoever started us has simply nothing
    // yet: wait for it rather than take that for its end.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, POLLIN)) continue;
    if (n <= 0) {
      // End of input or a read error: the last line may lack its line feed.
      if (end > start) TakeLine(std::string_view(buf.get() + start, end - start), replies);
      return;
    }
    end += static_cast<size_t>(n);
  }
}

void runMCPServer() {
  // A client that goes away does not kill us mid-write (SIGPIPE is caught,
  // see app): the lost reply is ignored and the read loop sees the end of
  // input.
  // Never destroyed: tool calls still running when the input ends may write,
  // and forget themselves, while the process ends.
  static FdSink* const out = new FdSink(STDOUT_FILENO);
  static LaneThreads* const lanes = new LaneThreads;
  static Server* const server = new Server(*out, lanes->lanes());
  server->Serve(STDIN_FILENO);
}

}  // namespace mcp
