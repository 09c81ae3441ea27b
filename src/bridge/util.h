// Small helpers of the bridge role: reading the stored endpoint URL, picking
// the first given text, splitting the child's argument text and naming this
// program's own executable.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bridge {

// The endpoint URL stored in the keyring, or "" when none is stored. Fails
// only when the keyring cannot be asked at all (secret-tool is missing).
base::Result<std::string> loadStoredXiaoZhiURL();

// The first value that is not empty after trimming white space, trimmed; ""
// when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// `text` trimmed and split at every run of white space; no quoting, no
// escapes. Blank text gives an empty list.
std::vector<std::string> splitArgs(std::string_view text);

// The absolute path of the running executable, or "tovrik-mcp" (looked up
// on PATH when started) when it cannot be read.
std::string defaultSelfCommand();

}  // namespace bridge
