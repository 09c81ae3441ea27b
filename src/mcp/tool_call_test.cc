#include "mcp/tool_call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "mcp/call_threads.h"
#include "mcp/tools.h"
#include "rpc/records.h"

#include "support/mcp/colliding_ids.h"
#include "support/mcp/recorder.h"

namespace mcp {
namespace {

using testkit::HeldRunner;
using testkit::LineRecorder;

struct Case {
  const char* name;
  const char* params;  // raw params text; "" when absent
  const char* reply;   // the whole line, with id 1
};

constexpr const char kRetired[] =
    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"This ticket tool has been retired. Use dev_agents_status and dev_agent_message to ask an existing agent to use its ticket-workflow skill."}})";
constexpr const char kInvalid[] =
    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid tool call parameters"}})";
constexpr const char kHelloTovrik[] =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Hello Tovrik, this comes from Dorvantel MCP.","type":"text"}]}})";

TEST(ToolCallTest, AnswersEachCallOnce) {
  const Case cases[] = {
      {"ping without arguments", R"({"name":"tovrik_ping"})", kHelloTovrik},
      {"ping with null arguments", R"({"name":"tovrik_ping","arguments":null})", kHelloTovrik},
      {"ping with empty name", R"({"name":"tovrik_ping","arguments":{"name":""}})", kHelloTovrik},
      {"ping with numeric name", R"({"name":"tovrik_ping","arguments":{"name":3}})", kHelloTovrik},
      {"ping with other arguments", R"({"name":"tovrik_ping","arguments":{"Name":"x","y":1}})", kHelloTovrik},
      {"ping with a name kept as given", R"({"name":"tovrik_ping","arguments":{"name":"  Ada <3 "}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Hello   Ada \u003c3 , this comes from Dorvantel MCP.","type":"text"}]}})"},
      {"ping last duplicate wins", R"({"name":"tovrik_ping","arguments":{"name":"a","name":"b"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Hello b, this comes from Dorvantel MCP.","type":"text"}]}})"},
      {"name key in other case", R"({"NAME":"tovrik_ping"})", kHelloTovrik},
      {"absent params", "", kInvalid},
      {"params not an object", "[1]", kInvalid},
      {"params a string", R"("tovrik_ping")", kInvalid},
      {"numeric name", R"({"name":5})", kInvalid},
      {"arguments a string", R"({"name":"tovrik_ping","arguments":"x"})", kInvalid},
      {"params null", "null",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: "}})"},
      {"empty name", R"({"name":""})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: "}})"},
      {"unknown tool", R"({"name":"Tovrik_Ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: Tovrik_Ping"}})"},
      {"retired resolve", R"({"name":"dev_project_resolve"})", kRetired},
      {"retired teams", R"({"name":"dev_linear_list_teams","arguments":{}})", kRetired},
      {"retired start", R"({"name":"dev_linear_start_ticket","arguments":{"x":1}})", kRetired},
      {"retired finish", R"({"name":"dev_linear_finish_ticket"})", kRetired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineRecorder out;
    handleToolCall(out, json::Value::NumberLiteral("1"), c.params);
    EXPECT_EQ(out.Lines(), std::vector<std::string>{c.reply});
  }
}

TEST(ToolCallTest, CallWithoutIdIsAnsweredWithoutId) {
  LineRecorder out;
  handleToolCall(out, std::nullopt, R"({"name":"tovrik_ping","arguments":{"name":"x"}})");
  EXPECT_EQ(out.Lines(), std::vector<std::string>{
                             R"({"jsonrpc":"2.0","result":{"content":[{"text":"Hello x, this comes from Dorvantel MCP.","type":"text"}]}})"});
}

// The search and agent tools answer through their own modules; here only
// that each call gets exactly one reply carrying its id.
TEST(ToolCallTest, OtherToolsAnswerOnce) {
  for (const char* params : {R"({"name":"web_search","arguments":{"query":""}})",
                             R"({"name":"dev_agents_status","arguments":{"query":5}})",
                             R"({"name":"dev_agent_message","arguments":{"target":"x"}})"}) {
    SCOPED_TRACE(params);
    LineRecorder out;
    handleToolCall(out, json::Value::String("q"), params);
    std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","id":"q",)")) << lines[0];
  }
}

// The greeting, retired and unknown tools and undecodable params are
// answered on the reader; web_search goes to its own lane, the agent tools to
// the other.
TEST(ToolCallTest, EachCallIsAnsweredAtOnceOrGoesToItsLane) {
  struct Quick {
    const char* params;
    bool answered;
    int lane;  // 0: none, 1: general, 2: search
  };
  const Quick cases[] = {
      {R"({"name":"tovrik_ping"})", true, 0},
      {R"({"name":"nope"})", true, 0},
      {R"({"name":"dev_linear_list_teams"})", true, 0},
      {"", true, 0},
      {R"({"name":"web_search","arguments":{"query":"x"}})", false, 2},
      {R"({"name":"dev_agents_status"})", false, 1},
      {R"({"name":"dev_agent_message"})", false, 1},
  };
  for (const Quick& c : cases) {
    SCOPED_TRACE(c.params);
    LineRecorder out;
    HeldRunner general, search;
    ToolCalls calls(out, CallLanes{general, search});
    calls.Start(out, json::Value::NumberLiteral("1"), c.params);
    EXPECT_EQ(out.Lines().size(), c.answered ? 1u : 0u);
    EXPECT_EQ(general.held(), c.lane == 1 ? 1u : 0u);
    EXPECT_EQ(search.held(), c.lane == 2 ? 1u : 0u);
  }
}


// ---- Lanes and cancellation, over a table of fake tools ----

// What the fake tools saw, shared by the plain functions of the table.
struct Scene {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;          // the gate the slow tools wait at
  int started = 0;            // calls that began
  int stopped = 0;            // calls that saw their stop requested
  std::vector<std::string> ran;  // the tools that began, in order
};
Scene* scene = nullptr;

// Waits at the gate, or until the call is cancelled; answers either way (a
// cancelled call's answer must be dropped by the server, not by the tool).
void Slow(LineSink& out, const ID& id, std::string_view name, std::stop_token stop) {
  std::unique_lock<std::mutex> lock(scene->mu);
  ++scene->started;
  scene->ran.emplace_back(name);
  scene->cv.notify_all();
  if (!scene->cv.wait_for(lock, stop, std::chrono::seconds(20), [] { return scene->open; })) {
    if (stop.stop_requested()) ++scene->stopped;
  }
  scene->cv.notify_all();
  lock.unlock();
  writeText(out, id, std::string(name) + " done");
}
void FakeSearch(LineSink& out, const ID& id, const std::optional<json::Object>&, std::stop_token stop) {
  Slow(out, id, "search", stop);
}
void FakeStatus(LineSink& out, const ID& id, const std::optional<json::Object>&, std::stop_token) {
  {
    std::lock_guard<std::mutex> lock(scene->mu);
    ++scene->started;
    scene->ran.emplace_back("status");
  }
  writeText(out, id, "status done");
}
void FakeMessage(LineSink& out, const ID& id, const std::optional<json::Object>&, std::stop_token stop) {
  Slow(out, id, "message", stop);
}

// The real table with fake functions: the lanes and the cancellable flags
// are those of the program.
std::vector<Tool> FakeTable() {
  std::vector<Tool> table(Tools().begin(), Tools().end());
  for (Tool& t : table) {
    if (t.name == kSearchTool) t.run = FakeSearch;
    if (t.name == kStatusTool) t.run = FakeStatus;
    if (t.name == kMessageTool) t.run = FakeMessage;
  }
  return table;
}

std::string Call(const std::string& id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"("}})";
}
std::string Answer(const std::string& id, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"text":")" + text +
         R"(","type":"text"}]}})";
}
std::string CancelParams(const std::string& id) { return R"({"requestId":)" + id + R"(,"reason":"x"})"; }

class LaneTest : public ::testing::Test {
 protected:
  LaneTest() : table_(FakeTable()) { scene = &scene_; }
  ~LaneTest() override {
    Open();
    scene = nullptr;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(scene_.mu);
    scene_.open = true;
    scene_.cv.notify_all();
  }
  template <class Pred>
  bool Until(Pred pred) {
    std::unique_lock<std::mutex> lock(scene_.mu);
    return scene_.cv.wait_for(lock, std::chrono::seconds(20), pred);
  }
  // Takes the call `line` as the server's reader would.
  void Take(ToolCalls& calls, const std::string& line) {
    rpc::Request r = rpc::DecodeRequest(line, json::Numbers::Literal, false).value();
    calls.Start(out_, r.id, r.params);
  }

  Scene scene_;
  std::vector<Tool> table_;
  LineRecorder out_;
};

// With every thread of the search lane held by a crawl that takes its time,
// and as many crawls again waiting, a status call still finds a thread of
// its own lane at once.
TEST_F(LaneTest, SearchFloodLeavesTheAgentToolsTheirLane) {
  LaneThreads lanes;
  {
    ToolCalls calls(out_, lanes.lanes(), table_);
    for (int i = 0; i < 2 * kMaxRunningCalls; ++i) Take(calls, Call(std::to_string(i), kSearchTool));
    ASSERT_TRUE(Until([&] { return scene_.started == kMaxRunningCalls; }));
    Take(calls, Call("\"s\"", kStatusTool));
    EXPECT_EQ(out_.WaitForLines(1), std::vector<std::string>{Answer("\"s\"", "status done")});
    EXPECT_EQ(scene_.started, kMaxRunningCalls + 1);  // the waiting crawls still wait
    Open();
    EXPECT_EQ(out_.WaitForLines(2 * kMaxRunningCalls + 1).size(), 2u * kMaxRunningCalls + 1);
  }
}

// A running search that is cancelled sees its stop at once, writes nothing
// that reaches the client, and frees its thread for the next call in line.
TEST_F(LaneTest, CancelledRunningCallStopsAndIsNotAnswered) {
  CallThreads general, search(StartDetachedThread, CallLimits{1, 1 << 20});
  ToolCalls calls(out_, CallLanes{general, search}, table_);
  Take(calls, Call("1", kSearchTool));
  Take(calls, Call("2", kSearchTool));  // waits for the one thread
  ASSERT_TRUE(Until([&] { return scene_.started == 1; }));
  calls.Cancel(CancelParams("1"));
  ASSERT_TRUE(Until([&] { return scene_.stopped == 1 && scene_.started == 2; }));
  Open();
  EXPECT_EQ(out_.WaitForLines(1), std::vector<std::string>{Answer("2", "search done")});
  ASSERT_TRUE(Until([&] { return calls.InFlight() == 0; }));
  EXPECT_EQ(out_.Lines().size(), 1u);
}

// A call cancelled while it waits for its lane never runs and is never
// answered; the room it took in the waiting list is free again at once.
TEST_F(LaneTest, CancelledWaitingCallNeverRuns) {
  size_t one_call = 0;  // room for one waiting call of no arguments, not two
  {
    HeldRunner held;
    ToolCalls measure(out_, CallLanes{held, held}, table_);
    Take(measure, Call("2", kMessageTool));
    one_call = held.bytes().at(0) * 3 / 2;
  }
  CallThreads general(StartDetachedThread, CallLimits{1, one_call}), search;
  ToolCalls calls(out_, CallLanes{general, search}, table_);
  Take(calls, Call("1", kMessageTool));  // runs, and holds the one thread
  ASSERT_TRUE(Until([&] { return scene_.started == 1; }));
  Take(calls, Call("2", kMessageTool));  // waits
  Take(calls, Call("3", kStatusTool));   // no room
  calls.Cancel(CancelParams("2"));
  Take(calls, Call("4", kStatusTool));   // room again
  Open();
  const std::string refused =
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Too many tool calls are waiting; try again later"}})";
  std::vector<std::string> lines = out_.WaitForLines(3);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {refused, Answer("1", "message done"), Answer("4", "status done")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  ASSERT_TRUE(Until([&] { return calls.InFlight() == 0; }));
  EXPECT_EQ(scene_.ran, (std::vector<std::string>{"message", "status"}));
}

// A message whose checks have begun is delivered and answered whatever the
// client says; so is every call that a cancellation does not name.
TEST_F(LaneTest, CancellationsThatAreIgnored) {
  LaneThreads lanes;
  ToolCalls calls(out_, lanes.lanes(), table_);
  Take(calls, Call("1", kMessageTool));
  Take(calls, Call("2", kSearchTool));
  ASSERT_TRUE(Until([&] { return scene_.started == 2; }));
  Take(calls, Call("3", kStatusTool));  // answered at once: finished
  ASSERT_EQ(out_.WaitForLines(1), std::vector<std::string>{Answer("3", "status done")});
  for (const std::string& params : {CancelParams("1"), CancelParams("3"), CancelParams("9"),
                                   CancelParams("\"2\""), CancelParams("null"),
                                   std::string(R"({"reason":"x"})"), std::string("null"),
                                   std::string("not json"), std::string()}) {
    SCOPED_TRACE(params);
    calls.Cancel(params);
  }
  Open();
  std::vector<std::string> lines = out_.WaitForLines(3);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{Answer("1", "message done"), Answer("2", "search done"),
                                             Answer("3", "status done")}));
  EXPECT_EQ(scene_.stopped, 0);
}

// Ids are matched as JSON values; a number by its exact value whatever its
// spelling, a string by its text, and a number never by a string.
TEST(IdMatchTest, IdsCompareAsJSONValues) {
  struct {
    const char* call_id;
    const char* request_id;
    bool match;
  } cases[] = {
      {"7", "7", true},
      {"7", "7.0", true},
      {"7.0", "7", true},
      {"7", "7e0", true},
      {"7", "70e-1", true},
      {"7", "0.7E+1", true},
      {"1e3", "1000", true},
      {"0", "-0", true},
      {"0", "0.0e5", true},
      {"7", "-7", false},
      {"7", "7.000000000000001", false},
      {"12345678901234567890", "12345678901234567891", false},
      {"7", "\"7\"", false},
      {"\"a\"", "\"\\u0061\"", true},
      {"\"a\"", "\"A\"", false},
      {R"({"a":1,"b":[2]})", R"({"b":[2.0],"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {"true", "true", true},
      {"true", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call_id) + " and " + c.request_id);
    auto a = json::Parse(c.call_id, json::Numbers::Literal);
    auto b = json::Parse(c.request_id, json::Numbers::Literal);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(IDMatchKey(*a) == IDMatchKey(*b), c.match);
  }
}

// A cancellation that names a call by an id spelt otherwise still reaches
// it; a call without an id cannot be named.
TEST_F(LaneTest, CancellationMatchesTheIdAsAValue) {
  LaneThreads lanes;
  ToolCalls calls(out_, lanes.lanes(), table_);
  Take(calls, Call("7.0", kSearchTool));
  Take(calls, Call(R"({"b":1,"a":"x"})", kSearchTool));
  calls.Start(out_, std::nullopt, R"({"name":"web_search"})");
  ASSERT_TRUE(Until([&] { return scene_.started == 3; }));
  EXPECT_EQ(calls.InFlight(), 2u);
  calls.Cancel(CancelParams("7"));
  calls.Cancel(CancelParams(R"({"a":"\u0078","b":1e0})"));
  ASSERT_TRUE(Until([&] { return scene_.stopped == 2; }));
  Open();
  EXPECT_EQ(out_.WaitForLines(1), std::vector<std::string>{R"({"jsonrpc":"2.0","result":{"content":[{"text":"search done","type":"text"}]}})"});
  ASSERT_TRUE(Until([&] { return calls.InFlight() == 0; }));
  EXPECT_EQ(out_.Lines().size(), 1u);
}

// Ids a client computed to share one hash of the C++ library are still told
// apart: a cancellation reaches the one call it names, and every other call
// is answered.
TEST_F(LaneTest, CollidingIdsAreToldApart) {
  const std::vector<std::string> ids = testkit::CollidingIds(64);
  for (const std::string& id : ids) {
    // The premise: the library's hash cannot tell these keys apart.
    ASSERT_EQ(std::hash<std::string>{}(IDMatchKey(*json::Parse(id, json::Numbers::Literal))),
              std::hash<std::string>{}(IDMatchKey(*json::Parse(ids[0], json::Numbers::Literal))));
  }
  HeldRunner held;
  ToolCalls calls(out_, CallLanes{held, held}, table_);
  for (const std::string& id : ids) Take(calls, Call(id, kStatusTool));
  std::vector<std::string> want;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i % 2 == 0) {
      calls.Cancel(CancelParams(ids[i]));
    } else {
      want.push_back(Answer(ids[i], "status done"));
    }
    EXPECT_EQ(calls.InFlight(), ids.size() - i / 2 - 1);
  }
  held.RunAll();
  EXPECT_EQ(out_.Lines(), want);
  EXPECT_EQ(calls.InFlight(), 0u);
}

}  // namespace
}  // namespace mcp
