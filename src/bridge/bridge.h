// The bridge role: dials the XiaoZhi MCP endpoint, runs the local MCP server
// as a child and relays between them through the bridge policy.
#pragma once

#include <string>
#include <vector>

namespace bridge {

// Runs the role with the arguments after "bridge". Returns on a clean end
// (interrupt or termination signal); every failure ends the process.
void RunBridge(const std::vector<std::string>& args);

}  // namespace bridge
