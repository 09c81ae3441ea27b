// Any bytes through redaction and audit: nothing crashes, the payload form is
// valid JSON whenever the input was, and neither the redacted text nor the
// audit line (which is always produced) holds a raw token value after any
// spelling of the token key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/audit.h"
#include "json/value.h"
#include "redact/redact.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of a spelling of "token=" at the start of `s` (any letter case,
// any letter percent-escaped, as the endpoint check decodes it); 0 if none.
size_t TokenKeyAt(std::string_view s) {
  size_t i = 0;
  for (char letter : std::string_view("token")) {
    if (i < s.size() && (s[i] | 0x20) == letter) {
      ++i;
    } else if (i + 2 < s.size() && s[i] == '%' && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0 && ((HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])) | 0x20) == letter) {
      i += 3;
    } else {
      return 0;
    }
  }
  return i < s.size() && s[i] == '=' ? i + 1 : 0;
}

// After every spelling of "token=" in `line` comes nothing or one of `next`.
void CheckNoRawToken(std::string_view line, std::string_view next) {
  for (size_t at = 0; at < line.size(); ++at) {
    size_t key = TokenKeyAt(line.substr(at));
    if (key == 0 || at + key == line.size()) continue;
    if (next.find(line[at + key]) == std::string_view::npos) abort();
  }
}

// In a redacted text: the mark, or a stop of an empty value (a quote is
// never one: a quoted value goes with its quotes).
constexpr std::string_view kAfterTokenInText = "[& \t\n\f\r";
// In an audit line, whose fields are quoted and cut: also the closing quote,
// an escape or a cut mark.
constexpr std::string_view kAfterTokenInAudit = "[& \"'\\.";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const redact::Redactor redactor("/home/user");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckNoRawToken(redactor.redactBridgeString(text), kAfterTokenInText);
  std::string payload = redactor.redactBridgePayload(text);
  if (json::Valid(text) && json::Parse(text, json::Numbers::Double) && !json::Valid(payload)) abort();
  const bridge::MessageSummary message(text);
  for (bool forwarded : {false, true}) {
    bridge::Verdict verdict = bridge::Answer{};
    if (forwarded) verdict = bridge::Forward{std::string(text)};
    std::string line = bridge::BridgeAuditLine(redactor, "ws->mcp", message, verdict);
    if (line.rfind("bridge audit: ", 0) != 0) abort();
    CheckNoRawToken(line, kAfterTokenInAudit);
  }
  return 0;
}
