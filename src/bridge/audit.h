// One audit line per bridged message: what kind of JSON-RPC message it was,
// its id, method, tool and argument names or the shape of its result, its
// size and what the policy did with it. Never argument values or contents.
// The line reads the message as the policy read it (MessageSummary), with
// numbers in ids and results as doubles.
#pragma once

#include <string>
#include <string_view>

#include "bridge/policy.h"
#include "redact/redact.h"

namespace bridge {

// The text of the audit line, without the logger's line feed:
// "bridge audit: " and the fields joined by single spaces. A forwarded
// message counts the bytes passed on; an answer with an error is a denial.
std::string BridgeAuditLine(const redact::Redactor& redactor, std::string_view direction,
                            const MessageSummary& message, const Verdict& verdict);

// Writes BridgeAuditLine to the diagnostic log.
void logBridgeAudit(const redact::Redactor& redactor, std::string_view direction,
                    const MessageSummary& message, const Verdict& verdict);

// `text` redacted, line feeds and tabs made spaces, cut to 160 bytes plus
// "..." when longer, as a JSON string literal.
std::string auditQuote(const redact::Redactor& redactor, std::string_view text);

}  // namespace bridge
