// The local MCP server's command line as the bridge's flags give it: this
// program's own executable unless --mcp-command names another, and the
// --mcp-args text split into arguments. Also the choice between a flag's
// value and its fallback, which the endpoint URL uses as well.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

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
