// The server's response writers. Every response is encoded first and then
// written as one line under the process-wide output lock, so lines of
// different tool calls never interleave. Write errors are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace mcp {

using ID = std::optional<json::Value>;

// Writes `encoded` and a line feed to standard output in one write under the
// output lock.
void writeLine(std::string_view encoded);

// {"jsonrpc":"2.0","id":ID,"result":RESULT}; `result_json` is encoded JSON.
void writeResult(const ID& id, std::string_view result_json);

// {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":MESSAGE}}
void writeError(const ID& id, int64_t code, std::string_view message);

// A tool's text result: {"content":[{"text":TEXT,"type":"text"}]}.
void writeText(const ID& id, std::string_view text);

// The error form of a tool result:
// {"content":[{"text":TEXT,"type":"text"}],"isError":true}.
void writeToolError(const ID& id, std::string_view text);

// Where writeLine writes; tests point it at a pipe. Defaults to fd 1.
void setOutputFd(int fd);

// While one lives, lines written by the thread that made it are gathered and
// written together by flush() (and at the latest when 64 KiB have gathered
// or it is destroyed), each line still whole and under the output lock. The
// read loop flushes before every read of its input, so each reply is out
// before the server waits for more requests. Other threads write as usual.
class OutputBatch {
 public:
  OutputBatch();
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;
  void flush();
};

}  // namespace mcp
