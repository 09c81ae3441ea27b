// The helpers of redact.cc that its tests check on their own; nothing
// outside the area includes this file.
#pragma once

#include <string>
#include <string_view>

namespace redact {

// True for token, apikey, api_key, authorization and implementation_prompt,
// after trimming white space and lower-casing.
bool bridgeSensitiveKey(std::string_view name);

// Backslashes to slashes, then trailing slashes removed.
std::string filepathCleanForPattern(std::string_view dir);

}  // namespace redact
