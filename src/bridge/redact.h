// Masks credentials and local paths in what the bridge sends to the endpoint
// and writes to its log. Pure functions; nothing is remembered.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace bridge {

// Applies the token, authorization, home-directory, ~/ and absolute-path
// rules in that order. The home directory is read from HOME on each call.
std::string redactBridgeString(std::string_view text);

json::Value redactBridgeValueInContext(const json::Value& value, bool schema);
json::Value redactBridgeValue(const json::Value& value);
bool bridgeSensitiveKey(std::string_view name);

// Decodes `payload` as one JSON value (numbers as doubles), redacts and
// re-encodes it; text that is not JSON is redacted as text.
std::string redactBridgePayload(std::string_view payload);

// Backslashes to slashes, then trailing slashes removed.
std::string filepathCleanForPattern(std::string_view dir);

}  // namespace bridge
