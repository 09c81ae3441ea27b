// Tests of what the commands share across areas.
#include <gtest/gtest.h>

#include <string>

#include "bridge/policy.h"
#include "mcp/tools.h"
#include "redact/redact.h"

namespace app {
namespace {

// The bridge keeps an allow-list of its own, for the server it runs as a
// child; every name on it must be a tool that the server lists.
TEST(ToolNamesTest, BridgeAllowsOnlyListedTools) {
  bridge::BridgePolicy policy(/*allow_agent_messages=*/true, redact::Redactor(""));
  const auto names = policy.visibleToolNames();
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const mcp::Tool* tool = mcp::FindTool(mcp::Tools(), name);
    ASSERT_NE(tool, nullptr);
    EXPECT_TRUE(tool->listed);
  }
}

}  // namespace
}  // namespace app
