#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mcp {
namespace {

// Every tool says where it runs: a tool that waits on the outside world
// never runs on the reader, and only the message tool may not be stopped
// halfway.
TEST(ToolsTest, EachToolHasItsLane) {
  struct {
    std::string_view name;
    bool listed;
    Lane lane;
    bool cancellable;
  } want[] = {
      {"tovrik_ping", true, Lane::Reader, true},
      {"web_search", true, Lane::Search, true},
      {"dev_agents_status", true, Lane::General, true},
      {"dev_agent_message", true, Lane::General, false},
      {"dev_project_resolve", false, Lane::Reader, true},
      {"dev_linear_list_teams", false, Lane::Reader, true},
      {"dev_linear_start_ticket", false, Lane::Reader, true},
      {"dev_linear_finish_ticket", false, Lane::Reader, true},
  };
  ASSERT_EQ(Tools().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const Tool& t = Tools()[i];
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.listed, want[i].listed);
    EXPECT_EQ(t.lane, want[i].lane);
    EXPECT_EQ(t.cancellable, want[i].cancellable);
    EXPECT_NE(t.run, nullptr);
    EXPECT_EQ(FindTool(Tools(), t.name), &t);
  }
  EXPECT_EQ(FindTool(Tools(), "Tovrik_Ping"), nullptr);
  EXPECT_EQ(FindTool(Tools(), ""), nullptr);
}

// The catalogue lists the listed tools in table order, each schema naming
// exactly the properties of its table entry.
TEST(ToolsTest, CatalogueFollowsTheTable) {
  json::Array catalogue = ToolCatalogue();
  ASSERT_EQ(catalogue.size(), 4u);
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const Tool& t = Tools()[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(catalogue[i].find("name")->as_string(), t.name);
    const json::Object& properties = catalogue[i].find("inputSchema")->find("properties")->as_object();
    std::set<std::string> names;
    for (const Property& p : t.properties) names.emplace(p.name);
    EXPECT_EQ(properties.size(), names.size());
    for (const std::string& name : names) EXPECT_NE(properties.find(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace mcp
