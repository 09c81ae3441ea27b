#include "mcp/output.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace mcp {
namespace {

std::atomic<int> g_output_fd{STDOUT_FILENO};

// Guards standard output; held only for the write of one finished line.
std::mutex& OutputLock() {
  // Never destroyed: tool-call threads may still write while the process
  // ends.
  static std::mutex* m = new std::mutex;
  return *m;
}

// Encoding buffer reused by each thread, so a response costs no allocation
// once the buffer has grown.
std::string& Scratch() {
  thread_local std::string buf;
  buf.clear();
  return buf;
}

void BeginResponse(std::string& out, const ID& id) {
  out += "{\"jsonrpc\":\"2.0\"";
  if (id) {
    out += ",\"id\":";
    json::AppendValue(out, *id);
  }
}

void AppendToolContent(std::string& out, std::string_view text) {
  out += "{\"content\":[{\"text\":";
  json::AppendString(out, text);
  out += ",\"type\":\"text\"}]";
}

// Lines gathered by this thread's OutputBatch, or null without one.
thread_local std::string* t_batch = nullptr;
constexpr size_t kBatchBytes = 64 * 1024;

void writeIov(struct iovec* cur, int count);

void flushBatch() {
  if (t_batch->empty()) return;
  struct iovec iov[1];
  iov[0].iov_base = t_batch->data();
  iov[0].iov_len = t_batch->size();
  writeIov(iov, 1);
  t_batch->clear();
}

}  // namespace

void setOutputFd(int fd) { g_output_fd.store(fd); }

OutputBatch::OutputBatch() {
  t_batch = new std::string;
  t_batch->reserve(kBatchBytes + 4096);
}

OutputBatch::~OutputBatch() {
  flush();
  delete t_batch;
  t_batch = nullptr;
}

void OutputBatch::flush() { flushBatch(); }

void writeLine(std::string_view encoded) {
  if (t_batch) {
    t_batch->append(encoded);
    t_batch->push_back('\n');
    if (t_batch->size() >= kBatchBytes) flushBatch();
    return;
  }
  struct iovec iov[2];
  iov[0].iov_base = const_cast<char*>(encoded.data());
  iov[0].iov_len = encoded.size();
  static char kNewline[] = "\n";
  iov[1].iov_base = kNewline;
  iov[1].iov_len = 1;
  writeIov(iov, 2);
}

namespace {

// Writes all of `cur` under the output lock; gives up on an error.
void writeIov(struct iovec* cur, int count) {
  int fd = g_output_fd.load();
  std::lock_guard<std::mutex> lock(OutputLock());
  while (count > 0) {
    ssize_t n = writev(fd, cur, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader decides when to stop; a lost reply is all we lose
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= cur->iov_len) {
      left -= cur->iov_len;
      ++cur;
      --count;
    }
    if (count > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + left;
      cur->iov_len -= left;
    }
  }
}

}  // namespace

void writeResult(const ID& id, std::string_view result_json) {
  std::string& out = Scratch();
  BeginResponse(out, id);
  out += ",\"result\":";
  out += result_json;
  out += '}';
  writeLine(out);
}

void writeError(const ID& id, int64_t code, std::string_view message) {
  std::string& out = Scratch();
  BeginResponse(out, id);
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  json::AppendString(out, message);
  out += "}}";
  writeLine(out);
}

void writeText(const ID& id, std::string_view text) {
  std::string& out = Scratch();
  BeginResponse(out, id);
  out += ",\"result\":";
  AppendToolContent(out, text);
  out += "}}";
  writeLine(out);
}

void writeToolError(const ID& id, std::string_view text) {
  std::string& out = Scratch();
  BeginResponse(out, id);
  out += ",\"result\":";
  AppendToolContent(out, text);
  out += ",\"isError\":true}}";
  writeLine(out);
}

}  // namespace mcp
