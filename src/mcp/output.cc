#include "mcp/output.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "rpc/records.h"

namespace mcp {
namespace {

constexpr size_t kBatchBytes = 64 * 1024;

// {"content":[{"text":TEXT,"type":"text"}] and `tail`.
std::string ToolResult(std::string_view text, std::string_view tail) {
  std::string out;
  out.reserve(text.size() + 48);
  out += "{\"content\":[{\"text\":";
  json::AppendString(out, text);
  out += ",\"type\":\"text\"}]";
  out += tail;
  return out;
}

// The start of a response line, with room for `more` bytes after the id.
std::string Line(const ID& id, size_t more) {
  std::string line;
  line.reserve(32 + id.json().size() + more);
  return line;
}

// Ends the encoded response in `line` and writes it.
void Finish(LineSink& out, std::string& line) {
  line.push_back('\n');
  out.Write(line);
}

}  // namespace

ID::ID(const json::Value& id) : json_(json::Encode(id)) { json_.shrink_to_fit(); }

ID::ID(const std::optional<json::Value>& id) {
  if (id) *this = ID(*id);
}

bool WaitReady(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void FdSink::Write(std::string_view lines) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!lines.empty()) {
    ssize_t n = write(fd_, lines.data(), lines.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking output that is full: the client reads slowly, and
      // its answers wait for it as they would in a blocking write.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd_, POLLOUT)) continue;
      return;
    }
    lines.remove_prefix(static_cast<size_t>(n));
  }
}

LineBatch::LineBatch(LineSink& out) : out_(out) { pending_.reserve(kBatchBytes + 4096); }

LineBatch::~LineBatch() { Flush(); }

void LineBatch::Write(std::string_view lines) {
  pending_.append(lines);
  if (pending_.size() >= kBatchBytes) Flush();
}

void LineBatch::Flush() {
  if (pending_.empty()) return;
  out_.Write(pending_);
  pending_.clear();
}

void writeResult(LineSink& out, const ID& id, std::string_view result_json) {
  std::string line = Line(id, result_json.size());
  rpc::AppendResultResponse(line, rpc::EncodedID{id.json()}, result_json);
  Finish(out, line);
}

void writeError(LineSink& out, const ID& id, int64_t code, std::string_view message) {
  std::string line = Line(id, message.size() + 48);
  rpc::AppendErrorResponse(line, rpc::EncodedID{id.json()}, code, message);
  Finish(out, line);
}

void writeText(LineSink& out, const ID& id, std::string_view text) {
  writeResult(out, id, ToolResult(text, "}"));
}

void WriteToolError(LineSink& out, const ID& id, std::string_view text) {
  writeResult(out, id, ToolResult(text, ",\"isError\":true}"));
}

}  // namespace mcp
