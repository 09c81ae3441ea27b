// One audit line per bridged message: what kind of JSON-RPC message it was,
// its id, method, tool and argument names or the shape of its result, its
// size and what the policy did with it. Never argument values or contents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "rpc/records.h"

namespace bridge {

// The text of the audit line, without the logger's line feed:
// "bridge audit: " and the fields joined by single spaces.
std::string bridgeAuditLine(std::string_view direction, std::string_view message,
                            const std::optional<rpc::Response>& response,
                            std::string_view passed_on, bool forwarded);

// Writes bridgeAuditLine to the diagnostic log.
void logBridgeAudit(std::string_view direction, std::string_view message,
                    const std::optional<rpc::Response>& response, std::string_view passed_on,
                    bool forwarded);

std::vector<std::string> bridgeAuditFields(std::string_view message);
std::string auditID(const std::optional<json::Value>& id);
std::string auditQuote(std::string_view text);
std::string auditValueType(const json::Value& value);
std::string auditResultSummary(const json::Value& value);

}  // namespace bridge
