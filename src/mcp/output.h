// Where the server's responses go, and the writers that put them there.
// Every response is encoded first and then handed to a LineSink as one whole
// line, so lines of different tool calls never interleave. The server writes
// to a FdSink on standard output; the read loop puts a LineBatch in front of
// it for the replies it makes itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace mcp {

// A request's id as its response will carry it: the JSON text of the id,
// written once by the writer's rules when the request is taken (a number
// stays as the client wrote it, an object's members come out sorted), or
// none. Text rather than a decoded value because a call waiting for a thread
// keeps its id, and an id such as [0,0,...] decoded costs twenty times its
// text.
class ID {
 public:
  ID() = default;  // none
  ID(std::nullopt_t) {}
  ID(const json::Value& id);
  ID(const std::optional<json::Value>& id);
  bool has_value() const { return !json_.empty(); }
  explicit operator bool() const { return has_value(); }
  // The encoded id; empty for none.
  const std::string& json() const { return json_; }

 private:
  std::string json_;
};

// Takes whole lines. Write is called from any thread.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes `lines`, one or more lines each ending in a line feed, as one
  // piece that no other call's lines get between. Cannot fail: a sink that
  // cannot write loses the lines.
  virtual void Write(std::string_view lines) = 0;
  // Hands on what the sink has gathered, for a sink that gathers lines;
  // nothing for the others.
  virtual void Flush() {}
};

// Writes to a file descriptor, one write(2) of the whole text (repeated
// after a short write or a signal, and once the descriptor has room when it
// is non-blocking and full) under a lock of its own. Write errors are
// ignored: the reader of the input decides when the server stops, and a lost
// reply is all a closed output costs.
class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view lines) override;

 private:
  int fd_;
  std::mutex mu_;  // held for the writing of one piece only
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), as a blocking
// descriptor would inside read or write; also true when it has ended or
// failed, for the next read or write to tell. False only when poll fails.
bool WaitReady(int fd, short events);

// Gathers the lines written to it and hands them to `out` together: at
// Flush, once 64 KiB have gathered, and when destroyed. For one thread only;
// the read loop flushes before each read of its input, so each reply is out
// before the server waits for more requests, and replies to lines read
// together cost one write.
class LineBatch final : public LineSink {
 public:
  explicit LineBatch(LineSink& out);
  ~LineBatch() override;
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  void Write(std::string_view lines) override;
  void Flush() override;

 private:
  LineSink& out_;
  std::string pending_;
};

// The response writers. Each encodes the response in full and writes it to
// `out` as one line.

// {"jsonrpc":"2.0","id":ID,"result":RESULT}; `result_json` is encoded JSON.
void writeResult(LineSink& out, const ID& id, std::string_view result_json);

// {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":MESSAGE}}
void writeError(LineSink& out, const ID& id, int64_t code, std::string_view message);

// A tool's text result: {"content":[{"text":TEXT,"type":"text"}]}.
void writeText(LineSink& out, const ID& id, std::string_view text);

// The error form of a tool result:
// {"content":[{"text":TEXT,"type":"text"}],"isError":true}.
void WriteToolError(LineSink& out, const ID& id, std::string_view text);

}  // namespace mcp
