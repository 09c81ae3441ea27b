#include "mcp/server.h"

namespace mcp {

void RunMCPServer() {}

}  // namespace mcp
