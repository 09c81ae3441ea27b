// One audit line per bridged message: what kind of JSON-RPC message it was,
// its id, method, tool and argument names or the shape of its result, its
// size and what the policy did with it. Never argument values or contents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "redact/redact.h"
#include "rpc/records.h"

namespace bridge {

// The text of the audit line, without the logger's line feed:
// "bridge audit: " and the fields joined by single spaces.
std::string bridgeAuditLine(const Redactor& redactor, std::string_view direction,
                            std::string_view message,
                            const std::optional<rpc::Response>& response,
                            std::string_view passed_on, bool forwarded);

// Writes bridgeAuditLine to the diagnostic log.
void logBridgeAudit(const Redactor& redactor, std::string_view direction, std::string_view message,
                    const std::optional<rpc::Response>& response, std::string_view passed_on,
                    bool forwarded);

// The message fields: a request (non-empty method) as jsonrpc=request, id,
// method and, for tools/call, tool and arg_keys; a response as
// jsonrpc=response, id and error or result fields; anything else, including
// what does not decode, as jsonrpc=unknown alone. Numbers decode as doubles.
std::vector<std::string> bridgeAuditFields(const Redactor& redactor, std::string_view message);
// The bare word null for no id; else the redacted id as JSON, auditQuote'd.
std::string auditID(const Redactor& redactor, const std::optional<json::Value>& id);
// `text` redacted, line feeds and tabs made spaces, cut to 160 bytes plus
// "..." when longer, as a JSON string literal.
std::string auditQuote(const Redactor& redactor, std::string_view text);
// null, boolean, number, object, array or string.
std::string auditValueType(const json::Value& value);
// "items=N" for a list, "string_len=N" for a text, "content_items=N keys=..."
// or "keys=..." for an object, else the value type.
std::string auditResultSummary(const json::Value& value);
// The distinct member names in ascending byte order.
std::vector<std::string> sortedMapKeys(const json::Object& object);

}  // namespace bridge
