// Rpc: the JSON-RPC 2.0 records that the MCP server and the bridge share,
// and their one encoder and decoder. It knows the wire form of a request, a
// response with its error object and the parameters of "tools/call"; it does
// not know MCP's methods or tools (mcp), nor how lines travel (mcp's read
// loop, the bridge's pumps). It depends on json and base.
//
//   records.h  requests, responses, tools/call params: decoders and encoders;
//              a message read once as either (this file)
//
// Decoding matches a key to a field exactly, or else under simple case
// folding; of duplicate keys the last wins; a value of the wrong JSON type for
// a known key fails the decode; null leaves a field as it was. Encoding writes
// fields in their declared order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace rpc {

// The error codes of JSON-RPC 2.0 that the server and the bridge answer with.
inline constexpr int64_t kParseError = -32700;      // the bridge: a message that is not JSON
inline constexpr int64_t kInvalidRequest = -32600;  // the bridge: JSON that is not a request
inline constexpr int64_t kMethodNotFound = -32601;  // "Unknown method: ..."
inline constexpr int64_t kInvalidParams = -32602;   // a tool call that is malformed or refused
inline constexpr int64_t kInternalError = -32603;   // a tool that failed inside the server

struct Request {
  std::string jsonrpc;              // any text; always written
  std::optional<json::Value> id;    // none when absent or null
  std::string method;               // empty when absent
  std::string params;               // exact raw text; empty when absent
};

struct RpcError {
  int64_t code = 0;
  std::string message;
};

struct Response {
  std::string jsonrpc = "2.0";
  std::optional<json::Value> id;      // left out when none
  std::optional<json::Value> result;  // left out when none
  std::optional<RpcError> error;      // left out when none
};

struct ToolCallParams {
  std::string name;
  std::optional<json::Object> arguments;  // none when absent or null
};

// Decodes the first JSON value of `text` into a Request. With
// `allow_trailing`, text after the value is ignored. Fails when the text is
// not JSON (an error with json::kSyntaxErrorIdentity), the value is neither
// an object nor null, or "jsonrpc"/"method" is not a string (null excepted).
// Numbers in the id are held as `numbers` says. Members other than the four
// are only checked, never decoded, and params is kept as its raw text.
base::Result<Request> DecodeRequest(std::string_view text, json::Numbers numbers,
                                    bool allow_trailing);

// A message read once for a reader that must know both what it is as a
// request and what it is as a response (the bridge: its policy reads a
// request, its audit line either). It holds views into the text it was read
// from, which must outlive it.
struct Message {
  json::Record record;
};

// Reads `text` as exactly one JSON value, numbers kept as written. Fails as
// DecodeRequest does on text that is not JSON (json::kSyntaxErrorIdentity);
// JSON of any shape reads.
base::Result<Message> ReadMessage(std::string_view text);

// What DecodeRequest(text, numbers, false) and DecodeResponse(text, numbers)
// give for the text `message` was read from, and failing as they do.
base::Result<Request> RequestOf(const Message& message, json::Numbers numbers);
base::Result<Response> ResponseOf(const Message& message, json::Numbers numbers);

// "jsonrpc", "id" (when present), "method", "params" (when not empty, written
// compacted). Fails when the raw params are not valid JSON, or once the text
// grows past `limit` bytes (without writing the rest of a large id).
base::Result<std::string> EncodeRequest(const Request& r, size_t limit = SIZE_MAX);

// Decodes exactly one JSON value into a Response; numbers as `numbers` says.
// Fails when the value is not an object or null, or a known key has a value
// of the wrong type ("error" must be an object or null with an integral
// "code" and a string "message").
base::Result<Response> DecodeResponse(std::string_view text, json::Numbers numbers);

// "jsonrpc", "id", "result", "error" ({"code","message"}), leaving out what is
// none.
std::string EncodeResponse(const Response& r);

// The two responses the server writes, appended to `out`: exactly what
// EncodeResponse gives for a response of "jsonrpc" "2.0" with `id` and a
// result, or with `id` and an error, written without building the record.
// `result_json` is encoded JSON and is appended as it is.
void AppendResultResponse(std::string& out, const std::optional<json::Value>& id,
                          std::string_view result_json);
void AppendErrorResponse(std::string& out, const std::optional<json::Value>& id, int64_t code,
                         std::string_view message);

// An id already encoded: the JSON text of its value, as the writer's rules
// give it (json::Encode), or empty for none. The server holds the ids of the
// calls it has taken so, since a decoded id can cost twenty times its text.
struct EncodedID {
  std::string_view json;
};

// The same two responses with an id already encoded.
void AppendResultResponse(std::string& out, EncodedID id, std::string_view result_json);
void AppendErrorResponse(std::string& out, EncodedID id, int64_t code, std::string_view message);

// Decodes raw "tools/call" params; numbers in the arguments become doubles.
// Fails when `raw` is empty or not JSON, the value is neither an object nor
// null, "name" is neither a string nor null, "arguments" is neither an object
// nor null, or a number in it is beyond the range of a double (other members
// are only checked).
base::Result<ToolCallParams> DecodeToolCallParams(std::string_view raw);

// {"name":...,"arguments":...}; absent arguments are written as null.
std::string EncodeToolCallParams(const ToolCallParams& p);

// What EncodeRequest gives for `r` with EncodeToolCallParams(p) as its
// params, written in one pass (those params need no compacting). Fails once
// the text grows past `limit` bytes, without writing the rest of a large id
// or arguments.
base::Result<std::string> EncodeToolCallRequest(const Request& r, const ToolCallParams& p,
                                                size_t limit = SIZE_MAX);

}  // namespace rpc
