// App: the program's entry. Main decides the process-wide signal set-up
// once (SIGCHLD at its default, SIGPIPE caught for the two roles), then
// dispatches on the first argument to a role (the MCP server of mcp, the
// bridge of bridge) or to a command, and returns the exit status; the roles
// and commands end the process themselves on failure. It holds no protocol or tool logic of its own: the commands are
// thin shells over mcp, bridge, secretstore and redact, the areas it depends
// on (with json and base). Only main.cc is above it.
//
//   app.h       Main, the usage text and the terminal check (this file)
//   commands.h  setup, xiaozhi-store-url and agents, the commands Main runs
//   prompt.h    one line read at a prompt, with echo off on a terminal
//
// The commands live in setup_cmd.cc (the endpoint URL into the keyring) and
// agents_cmd.cc (the dev_agents_status tool as indented JSON).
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
void usage();

// True when fd's status can be read and marks a character device.
bool isTerminal(int fd);

}  // namespace app
