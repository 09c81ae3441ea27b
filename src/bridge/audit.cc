#include "bridge/audit.h"

#include "base/log.h"
#include "base/strings.h"

namespace bridge {
namespace {

constexpr size_t kAuditQuoteLimit = 160;

// auditID of an id the caller no longer needs: redacted where it lies.
std::string AuditOwnedID(const Redactor& redactor, std::optional<json::Value>& id) {
  if (!id || id->is_null()) return "null";
  redactor.redactBridgeValueInPlace(*id);
  return auditQuote(redactor, json::Encode(*id));
}

}  // namespace

std::vector<std::string> sortedMapKeys(const json::Object& object) {
  return object.SortedKeys();
}

std::string auditQuote(const Redactor& redactor, std::string_view text) {
  std::string s = redactor.redactBridgeString(text);
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  if (s.size() > kAuditQuoteLimit) {
    s.resize(kAuditQuoteLimit);
    s.append("...");
  }
  std::string out;
  json::AppendString(out, s);
  return out;
}

std::string auditID(const Redactor& redactor, const std::optional<json::Value>& id) {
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
      std::string keys = base::Join(sortedMapKeys(value.as_object()), ",");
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

std::vector<std::string> bridgeAuditFields(const Redactor& redactor, std::string_view message) {
  base::Result<rpc::Request> request =
      rpc::DecodeRequest(message, json::Numbers::Double, /*allow_trailing=*/false);
  if (request && !request->method.empty()) {
    std::vector<std::string> fields = {"jsonrpc=request", "id=" + AuditOwnedID(redactor, request->id),
                                       "method=" + auditQuote(redactor, request->method)};
    if (request->method == "tools/call") {
      base::Result<rpc::ToolCallParams> params = rpc::DecodeToolCallParams(request->params);
      if (params) {
        std::vector<std::string> keys;
        if (params->arguments) keys = sortedMapKeys(*params->arguments);
        fields.push_back("tool=" + auditQuote(redactor, params->name));
        fields.push_back("arg_keys=" + auditQuote(redactor, base::Join(keys, ",")));
      }
    }
    return fields;
  }

  base::Result<rpc::Response> response = rpc::DecodeResponse(message, json::Numbers::Double);
  if (!response || (!response->result && !response->error && !response->id)) {
    return {"jsonrpc=unknown"};
  }
  std::vector<std::string> fields = {"jsonrpc=response", "id=" + AuditOwnedID(redactor, response->id)};
  if (response->error) {
    fields.push_back("error=true");
    fields.push_back("error_code=" + std::to_string(response->error->code));
  } else {
    json::Value result = std::move(response->result).value_or(json::Value::Null());
    redactor.redactBridgeValueInPlace(result);
    fields.push_back("result_type=" + auditQuote(redactor, auditValueType(result)));
    fields.push_back("result_summary=" + auditQuote(redactor, auditResultSummary(result)));
  }
  return fields;
}

std::string bridgeAuditLine(const Redactor& redactor, std::string_view direction,
                            std::string_view message, const std::optional<rpc::Response>& response,
                            std::string_view passed_on, bool forwarded) {
  std::vector<std::string> fields = bridgeAuditFields(redactor, message);
  fields.push_back("dir=" + std::string(direction));
  fields.push_back("bytes_in=" + std::to_string(message.size()));
  fields.push_back(forwarded ? "forward=true" : "forward=false");
  if (forwarded) fields.push_back("bytes_out=" + std::to_string(passed_on.size()));
  if (response && response->error) {
    fields.push_back("denied=true");
    fields.push_back("deny_code=" + std::to_string(response->error->code));
    fields.push_back("deny_message=" + auditQuote(redactor, response->error->message));
  }
  return "bridge audit: " + base::Join(fields, " ");
}

void logBridgeAudit(const Redactor& redactor, std::string_view direction, std::string_view message,
                    const std::optional<rpc::Response>& response, std::string_view passed_on,
                    bool forwarded) {
  base::Log(bridgeAuditLine(redactor, direction, message, response, passed_on, forwarded));
}

}  // namespace bridge
