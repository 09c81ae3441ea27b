/*
 * Turns one bridge message and the verdict on it into a single log line of name=value fields.
 * bridgeAuditFields describes the message, as a request, a response or unknown; BridgeAuditLine
 * adds direction, sizes and outcome, and logBridgeAudit writes the line. Text taken from messages
 * passes through the redactor and is quoted, and arguments and results appear only as key names,
 * types and counts.
 */
#include "bridge/audit.h"

#include <optional>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "bridge/audit_internal.h"

namespace bridge {
namespace {

constexpr size_t kAuditQuoteLimit = 160;

// auditID of an id the caller no longer needs: redacted where it lies.
std::string AuditOwnedID(const redact::Redactor& redactor, std::optional<json::Value>& id) {
  // A missing id and an explicit null read the same in the log.
  if (!id || id->is_null()) return "null";
  redactor.redactBridgeValueInPlace(*id);
  return auditQuote(redactor, json::Encode(*id));
}

}  // namespace

std::string auditQuote(const redact::Redactor& redactor, std::string_view text) {
  // Redaction comes before the cut below: cutting first could leave part of a sensitive value that
  // the redactor no longer recognises.
  std::string s = redactor.redactBridgeString(text);
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  if (s.size() > kAuditQuoteLimit) {
    // The limit counts bytes after redaction and before quoting: a 200-byte text keeps its first
    // 160 and gains "...", 163 in all.
    s.resize(kAuditQuoteLimit);
    s.append("...");
  }
  std::string out;
  json::AppendString(out, s);
  return out;
}

std::string auditID(const redact::Redactor& redactor, const std::optional<json::Value>& id) {
  // Redaction changes the value in place, so it works on a copy and the caller's id stays as it
  // was.
  std::optional<json::Value> copy = id;
  return AuditOwnedID(redactor, copy);
}

std::string auditValueType(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return "boolean";
    case json::Kind::Number:
      return "number";
    case json::Kind::Object:
      return "object";
    case json::Kind::Array:
      return "array";
    case json::Kind::String:
      return "string";
  }
  return "null";
}

std::string auditResultSummary(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Array:
      return "items=" + std::to_string(value.as_array().size());
    case json::Kind::String:
      return "string_len=" + std::to_string(value.as_string().size());
    case json::Kind::Object: {
      // An object shows its key names but none of its values: {"content":[1,2],"isError":false}
      // gives "content_items=2 keys=content,isError".
      std::string keys = base::Join(value.as_object().SortedKeys(), ",");
      const json::Value* content = value.find("content");
      if (content != nullptr && content->is_array()) {
        return "content_items=" + std::to_string(content->as_array().size()) + " keys=" + keys;
      }
      return "keys=" + keys;
    }
    default:
      return auditValueType(value);
  }
}

std::vector<std::string> bridgeAuditFields(const redact::Redactor& redactor, const MessageSummary& message) {
  if (!message.message()) return {"jsonrpc=unknown"};
  const rpc::Message& read = *message.message();
  base::Result<rpc::Request> request = rpc::RequestOf(read, json::Numbers::Double);
  // A message that does not read as a request, or whose method is empty, goes on to be tried as a
  // response.
  if (request && !request->method.empty()) {
    std::vector<std::string> fields = {"jsonrpc=request", "id=" + AuditOwnedID(redactor, request->id),
                                       "method=" + auditQuote(redactor, request->method)};
    if (request->method == "tools/call") {
      base::Result<rpc::ToolCallParams> params = message.toolCallParams(request->params);
      // When the parameters cannot be read, the tool fields are left out and the request is still
      // logged with its id and method. A call without arguments gives an empty key list.
      if (params) {
        std::vector<std::string> keys;
        if (params->arguments) keys = params->arguments->SortedKeys();
        fields.push_back("tool=" + auditQuote(redactor, params->name));
        fields.push_back("arg_keys=" + auditQuote(redactor, base::Join(keys, ",")));
      }
    }
    return fields;
  }

  base::Result<rpc::Response> response = rpc::ResponseOf(read, json::Numbers::Double);
  // Without a result, an error or an id, nothing marks the message as a response.
  if (!response || (!response->result && !response->error && !response->id)) {
    return {"jsonrpc=unknown"};
  }
  std::vector<std::string> fields = {"jsonrpc=response", "id=" + AuditOwnedID(redactor, response->id)};
  if (response->error) {
    fields.push_back("error=true");
    // Only the code is logged; the error's message is left out.
    fields.push_back("error_code=" + std::to_string(response->error->code));
  } else {
    // A response with an id but neither result nor error is logged with a null result, so both its
    // type and its summary read "null".
    json::Value result = std::move(response->result).value_or(json::Value::Null());
    // Must come before the summary, which copies key names out of the value.
    redactor.redactBridgeValueInPlace(result);
    fields.push_back("result_type=" + auditQuote(redactor, auditValueType(result)));
    fields.push_back("result_summary=" + auditQuote(redactor, auditResultSummary(result)));
  }
  return fields;
}

std::string BridgeAuditLine(const redact::Redactor& redactor, std::string_view direction,
                            const MessageSummary& message, const Verdict& verdict) {
  std::vector<std::string> fields = bridgeAuditFields(redactor, message);
  fields.push_back("dir=" + std::string(direction));
  fields.push_back("bytes_in=" + std::to_string(message.text().size()));
  // bytes_out is the size of what is passed on, so comparing it with bytes_in shows whether the
  // message changed length on the way.
  if (const Forward* forward = std::get_if<Forward>(&verdict)) {
    fields.push_back("forward=true");
    fields.push_back("bytes_out=" + std::to_string(forward->bytes.size()));
  } else {
    fields.push_back("forward=false");
    // A verdict that is not a Forward must hold an Answer, or std::get throws. An answer without
    // an error logs forward=false and no deny fields.
    const rpc::Response& answer = std::get<Answer>(verdict).response;
    if (answer.error) {
      fields.push_back("denied=true");
      fields.push_back("deny_code=" + std::to_string(answer.error->code));
      fields.push_back("deny_message=" + auditQuote(redactor, answer.error->message));
    }
  }
  return "bridge audit: " + base::Join(fields, " ");
}

void logBridgeAudit(const redact::Redactor& redactor, std::string_view direction,
                    const MessageSummary& message, const Verdict& verdict) {
  base::Log(BridgeAuditLine(redactor, direction, message, verdict));
}

}  // namespace bridge
