// Labels shown to tool callers: agent names, agent programs and project names
// come from Herdr and from directory names, so only short, plain, single-line
// texts without path syntax or invisible formatting get through.
#pragma once

#include <string>
#include <string_view>

namespace herdr {

// `text` trimmed of Unicode white space, or "" when the trimmed text is empty,
// longer than 128 bytes, holds a slash or backslash, begins with a tilde, or
// holds a control (Cc) or format (Cf) character. Invalid UTF-8 bytes pass.
std::string safeLabel(std::string_view text);

}  // namespace herdr
