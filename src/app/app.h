// The program's entry: switches the diagnostic logger to bare lines,
// dispatches on the first argument and returns the exit status.
#pragma once

#include <string>
#include <vector>

#include "mcp/handle.h"

namespace app {

// One name and version for the version line and the initialize reply.
inline constexpr const char* kProgramName = mcp::kServerName;
inline constexpr const char* kVersion = mcp::kServerVersion;

// Runs the program with `args` (argv without the program path); returns the
// exit status. Roles that fail end the process themselves.
int Main(const std::vector<std::string>& args);

// Writes the seven usage lines to standard error.
void Usage();

// True when fd's status can be read and marks a character device.
bool IsTerminal(int fd);

}  // namespace app
