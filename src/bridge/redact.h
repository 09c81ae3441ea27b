// Masks credentials and local paths in what the bridge sends to the endpoint
// and writes to its log: on a text, on a decoded JSON value, and on a whole
// message as bytes. Pure functions; nothing is remembered between calls.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace bridge {

inline constexpr std::string_view kRedactedMark = "[redacted]";
inline constexpr std::string_view kLocalPathMark = "[local path]";

// Applies the token, authorization, home-directory, ~/ and absolute-path
// rules in that order. The home directory is read from HOME on each call;
// the home rule is skipped when HOME is unset or empty, or cleans to nothing
// (HOME=/), which would otherwise mark every position of the text.
// Bytes that are not valid UTF-8 count as one character each and are kept.
std::string redactBridgeString(std::string_view text);

// A redacted copy of `value`. Outside a schema context (`schema` false) a
// sensitive member gets "[redacted]" as its whole value; every text is
// passed through redactBridgeString; the context starts below "inputSchema".
json::Value redactBridgeValueInContext(const json::Value& value, bool schema);
// redactBridgeValueInContext outside a schema context.
json::Value redactBridgeValue(const json::Value& value);
// The same redaction done on `value` itself, for a caller that no longer
// needs it unredacted (no second copy of a large message).
void redactBridgeValueInPlace(json::Value& value, bool schema = false);
// True for token, apikey, api_key, authorization and implementation_prompt,
// after trimming white space and lower-casing.
bool bridgeSensitiveKey(std::string_view name);

// Decodes `payload` as exactly one JSON value (numbers as doubles), redacts
// and re-encodes it; bytes that are not JSON are redacted as text.
std::string redactBridgePayload(std::string_view payload);

// Backslashes to slashes, then trailing slashes removed.
std::string filepathCleanForPattern(std::string_view dir);

}  // namespace bridge
