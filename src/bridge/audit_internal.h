// The parts of an audit line (audit.h), for the tests of each: the bridge
// itself writes whole lines only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge/policy.h"
#include "redact/redact.h"
#include "json/value.h"

namespace bridge {

// The message fields: a request (non-empty method) as jsonrpc=request, id,
// method and, for tools/call, tool and arg_keys; a response as
// jsonrpc=response, id and error or result fields; anything else, including
// what is not JSON, as jsonrpc=unknown alone.
std::vector<std::string> bridgeAuditFields(const redact::Redactor& redactor, const MessageSummary& message);
// The bare word null for no id; else the redacted id as JSON, auditQuote'd.
std::string auditID(const redact::Redactor& redactor, const std::optional<json::Value>& id);
// null, boolean, number, object, array or string.
std::string auditValueType(const json::Value& value);
// "items=N" for a list, "string_len=N" for a text, "content_items=N keys=..."
// or "keys=..." for an object, else the value type.
std::string auditResultSummary(const json::Value& value);

}  // namespace bridge
