// Redact: masks credentials and local paths in text that leaves the program
// or reaches a log: on a text, on a decoded JSON value, and on a whole
// message as bytes. The bridge redacts what it sends to the endpoint and its
// debug and audit lines with it; the setup and agents commands, the flag
// parser's error lines. It is not a policy (what may pass is the bridge's)
// and does no I/O; it reads HOME only where asked to (FromEnvironment).
// It depends on json and base, and on RE2 for its patterns.
//
//   redact.h           the Redactor and its three levels (this file)
//   redact_internal.h  the member-name and home-directory helpers, for tests
//
// A Redactor is made once, with the home directory, where the bridge or a
// command starts; it never changes and nothing is remembered between calls,
// so one instance serves every thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace redact {

class Redactor {
 public:
  // `home` is the home directory as HOME gives it; "" when unset. The home
  // rule is skipped when it is empty or cleans to nothing (HOME=/), which
  // would otherwise mark every position of the text.
  explicit Redactor(std::string_view home);
  // With the home directory of this process's HOME, read now.
  static Redactor FromEnvironment();

  // Applies the token, authorization, home-directory, ~/ and absolute-path
  // rules in that order. The token key counts in every spelling a query
  // decodes to it (tok%65n=); a credential in quotes goes with its quotes, a
  // Digest parameter list as a whole. Bytes that are not valid UTF-8 count
  // as one character each and are kept.
  std::string redactBridgeString(std::string_view text) const;

  // A redacted copy of `value`. Outside a schema context (`schema` false) a
  // sensitive member gets "[redacted]" as its whole value; every text is
  // passed through redactBridgeString; the context starts below "inputSchema".
  json::Value redactBridgeValueInContext(const json::Value& value, bool schema) const;
  // redactBridgeValueInContext outside a schema context.
  json::Value redactBridgeValue(const json::Value& value) const;
  // The same redaction done on `value` itself, for a caller that no longer
  // needs it unredacted (no second copy of a large message).
  void redactBridgeValueInPlace(json::Value& value, bool schema = false) const;

  // Decodes `payload` as exactly one JSON value (numbers as doubles), redacts
  // and re-encodes it; bytes that are not JSON are redacted as text.
  std::string redactBridgePayload(std::string_view payload) const;

  // redactBridgeString as a function of its own, for the flag parser's error
  // lines; it holds a copy of this Redactor.
  std::function<std::string(std::string_view)> StringFunction() const;

 private:
  std::string home_;  // cleaned by filepathCleanForPattern; "" for no home rule
};

}  // namespace redact
