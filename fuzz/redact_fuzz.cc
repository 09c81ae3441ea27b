// Any bytes through redaction and audit: nothing crashes, the payload form is
// valid JSON whenever the input was, and an audit line is always produced
// without a raw token value in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "bridge/audit.h"
#include "bridge/redact.h"
#include "json/value.h"

namespace {

// After every "token=" (any case) comes the mark, a cut mark, or a stop.
void CheckNoRawToken(const std::string& line) {
  std::string lower = base::ToLowerASCII(line);
  for (size_t at = lower.find("token="); at != std::string::npos; at = lower.find("token=", at + 1)) {
    std::string_view rest = std::string_view(line).substr(at + 6);
    if (rest.empty()) continue;
    char c = rest[0];
    if (c == '[' || c == '&' || c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '.') continue;
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bridge::Redactor redactor("/home/user");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)redactor.redactBridgeString(text);
  std::string payload = redactor.redactBridgePayload(text);
  if (json::Valid(text) && json::Parse(text, json::Numbers::Double) && !json::Valid(payload)) abort();
  for (bool forwarded : {false, true}) {
    std::string line = bridge::bridgeAuditLine(redactor, "ws->mcp", text, std::nullopt, text, forwarded);
    if (line.rfind("bridge audit: ", 0) != 0) abort();
    CheckNoRawToken(line);
  }
  return 0;
}
