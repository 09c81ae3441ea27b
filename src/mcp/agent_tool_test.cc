/*
 * Drives the agent tools from raw arguments to the written answer, with a scripted Herdr standing
 * in for the real command. Serve loads the replies for a session of two agents, Bind wraps that
 * fake in a client factory, and Text turns a result into one string to compare. The cases follow
 * callAgentTool's own order: message lock, argument checks, binding, then the Herdr work under a
 * deadline. The last two tests cover what follows it, the encoding of a record and the line sent
 * to the client.
 */
#include "mcp/agent_tool.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/herdr/fake_herdr.h"
#include "support/mcp/recorder.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using testkit::FakeAgent;
using testkit::FakeHerdr;
using testkit::Ok;

// These messages are spelled out again because the originals sit in an unnamed namespace of
// agent_tool.cc and can't be reached from here. A change of wording there has to be repeated here.
constexpr const char* kBusy =
    "Another message is being submitted; wait for its receipt before trying again";
constexpr const char* kUnexpected = "Unexpected agent tool argument";
constexpr const char* kNotStrings = "Agent tool arguments must be strings";
constexpr const char* kRequired =
    "target and message are required; discover the recipient with dev_agents_status";

// Appends straight to the entries without looking for an earlier member of the same name, so a
// case can hold duplicates such as two "query" members.
json::Object Args(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.entries().push_back({k, v});
  return o;
}
json::Value S(const char* s) { return json::Value::String(s); }

// A Herdr session "main" where the caller (w1:p1) can message "writer".
void Serve(FakeHerdr& fake) {
  // The caller's pane and terminal must agree with the `pane current` reply below and with the
  // pane Bind gives the client. The writer keeps FakeAgent's defaults, which the replies for w1:p2
  // rely on.
  FakeAgent me;
  me.pane = "w1:p1";
  me.terminal = "t1";
  me.name = "me";
  me.session_value = "s-1";
  FakeAgent writer;
  fake.Ok("status --json", testkit::StatusJSON("main"));
  fake.Ok("agent list", testkit::AgentListJSON({me, writer}));
  fake.Ok("pane current --current", testkit::PaneCurrentJSON("w1:p1", "t1"));
  fake.Ok("agent get w1:p2", testkit::AgentInfoJSON(writer));
  fake.Ok("pane process-info --pane w1:p2",
          testkit::ProcessInfoJSON("w1:p2", R"([{"name":"claude","argv":["claude"]}])"));
  // The key ends before the message text, so this one reply serves both "hi" and " hi\n".
  fake.Ok("agent prompt w1:p2", testkit::PromptedJSON(writer));
}

// Holds the fake by reference, so the fake must outlive the factory and its clients. Each call
// gets a new client, but they share one set of replies and one record of calls.
ClientFactory Bind(FakeHerdr& fake) {
  return [&fake]() -> base::Result<herdr::Client> {
    return herdr::Client("main", "w1:p1", fake.Runner(),
                         [](herdr::Deadline, const std::string& cwd) {
                           // Takes the last path component as the project: "/work/api" gives
                           // "api". Without a slash, rfind returns npos, adding 1 wraps to 0 and
                           // the whole string is kept.
                           return cwd.substr(cwd.rfind('/') + 1);
                         });
  };
}

// The prefixes keep the outcomes apart: a record's JSON starts with a brace, a failed call with
// "error: " and a record that can't be written with "encode error: ".
std::string Text(const base::Result<AgentRecord>& r) {
  if (!r) return "error: " + r.error().message();
  auto text = EncodeAgentRecord(*r);
  return text ? *text : "encode error: " + text.error().message();
}

TEST(AgentToolTest, ArgumentChecksComeBeforeHerdr) {
  struct Case {
    const char* name;
    const char* tool;
    std::optional<json::Object> args;
    std::string error;
  } cases[] = {
      {"status: unknown name", "dev_agents_status", Args({{"q", S("x")}}), kUnexpected},
      {"status: target is not its argument", "dev_agents_status", Args({{"target", S("x")}}),
       kUnexpected},
      {"status: number", "dev_agents_status", Args({{"query", json::Value::Number(5)}}), kNotStrings},
      {"status: null", "dev_agents_status", Args({{"query", json::Value()}}), kNotStrings},
      {"status: list", "dev_agents_status", Args({{"query", json::Value::MakeArray()}}), kNotStrings},
      {"message: unknown name", "dev_agent_message",
       Args({{"target", S("a")}, {"message", S("b")}, {"urgent", S("y")}}), kUnexpected},
      {"message: query is not its argument", "dev_agent_message",
       Args({{"target", S("a")}, {"message", S("b")}, {"query", S("y")}}), kUnexpected},
      {"message: boolean", "dev_agent_message",
       Args({{"target", S("a")}, {"message", json::Value::Bool(true)}}), kNotStrings},
      {"message: object", "dev_agent_message",
       Args({{"target", json::Value::MakeObject()}, {"message", S("b")}}), kNotStrings},
      {"message: absent arguments", "dev_agent_message", std::nullopt, kRequired},
      {"message: only target", "dev_agent_message", Args({{"target", S("writer")}}), kRequired},
      {"message: blank message", "dev_agent_message",
       Args({{"target", S("writer")}, {"message", S(" \t\n\u3000")}}), kRequired},
      {"message: blank target", "dev_agent_message",
       Args({{"target", S("  ")}, {"message", S("hi")}}), kRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int binds = 0;
    // Counts its calls and then fails, so a case that slipped past the checks would show up twice:
    // as "error: bound" and as a count of 1.
    auto r = callAgentTool(c.tool, c.args, [&]() -> base::Result<herdr::Client> {
      ++binds;
      return base::Fail("bound");
    });
    EXPECT_EQ(Text(r), "error: " + c.error);
    EXPECT_EQ(binds, 0);
  }
}

TEST(AgentToolTest, ClientErrorsPassUnchanged) {
  auto unbound = [] { return base::Result<herdr::Client>(base::Fail("not bound")); };
  EXPECT_EQ(Text(callAgentTool("dev_agents_status", json::Object(), unbound)), "error: not bound");
  // Both arguments are non-blank, so the call gets past the checks and reaches the factory.
  EXPECT_EQ(Text(callAgentTool("dev_agent_message", Args({{"target", S("a")}, {"message", S("b")}}),
                               unbound)),
            "error: not bound");
}

TEST(AgentToolTest, StatusWithTheQueryAsGiven) {
  FakeHerdr fake;
  Serve(fake);
  struct Case {
    const char* name;
    std::optional<json::Object> args;
    size_t agents;
  } cases[] = {
      {"absent arguments", std::nullopt, 2},
      {"empty object", json::Object(), 2},
      {"empty query", Args({{"query", S("")}}), 2},
      {"name with blanks", Args({{"query", S(" Writer ")}}), 1},
      {"blanks only are not trimmed to nothing", Args({{"query", S("   ")}}), 0},
      {"the last duplicate stands", Args({{"query", json::Value::Number(1)}, {"query", S("me")}}), 1},
  };
  // An empty query lists both agents, while three blanks reach Status as they are and match none.
  // In the duplicate case the number comes first and would fail as a non-string if it were
  // checked, but find returns the last member, "me".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = callAgentTool("dev_agents_status", c.args, Bind(fake));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::get<herdr::StatusReport>(*r).agents.size(), c.agents);
  }
}

TEST(AgentToolTest, MessageTypesTheTextAsReceived) {
  FakeHerdr fake;
  Serve(fake);
  auto r = callAgentTool("dev_agent_message",
                         Args({{"target", S(" writer ")}, {"message", S(" hi\n")}}), Bind(fake));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<herdr::Receipt>(*r).delivery, "submitted");
  // Blanks around the target don't stop it from being found, yet the text keeps its leading space
  // and newline: callAgentTool trims only to test for emptiness and passes on the original
  // strings.
  EXPECT_EQ(fake.Calls().back(), (std::vector<std::string>{"agent", "prompt", "w1:p2", " hi\n"}));
}

TEST(AgentToolTest, HerdrRunsWithinTheCallsDeadline) {
  std::optional<herdr::Deadline> seen;
  auto before = std::chrono::steady_clock::now();
  callAgentTool("dev_agents_status", std::nullopt, [&]() -> base::Result<herdr::Client> {
    return herdr::Client(
        "main", "w1:p1",
        [&](herdr::Deadline d, const std::vector<std::string>&) {
          // Each command overwrites this, so the check below sees the deadline of the last one
          // run.
          seen = d;
          return herdr::RunResult{"", base::Error("command failed")};
        },
        nullptr);
  });
  ASSERT_TRUE(seen);
  // Status narrows it to 10 s; the runner sees the earlier of the two.
  EXPECT_GE(*seen, before + 10s);
  // The clock is read again after the call, so the time spent in it can't fail the check. The
  // call's own 30 s deadline, passed through unnarrowed, would land about 20 s beyond this bound.
  EXPECT_LE(*seen, std::chrono::steady_clock::now() + 10s);
}

// While one message is being delivered, a second is refused at once (even
// with bad arguments), status calls go on, and the lock is free afterwards.
TEST(AgentToolTest, OneMessageAtATime) {
  FakeHerdr fake;
  Serve(fake);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Copies the inner runner into the client's runner, since `inner` is gone once the factory
  // returns. The flags are captured by reference and are guarded by `mu`.
  ClientFactory slow = [&]() -> base::Result<herdr::Client> {
    auto inner = fake.Runner();
    return herdr::Client(
        "main", "w1:p1",
        [&, inner](herdr::Deadline d, const std::vector<std::string>& args) {
          // The runner gets the full command line, where two arguments come before the subcommand;
          // hence indexes 2 and 3, and the size check before reading them.
          if (args.size() > 3 && args[2] == "agent" && args[3] == "prompt") {
            std::unique_lock<std::mutex> lock(mu);
            entered = true;
            cv.notify_all();
            // Waiting gives up `mu`, so the main thread can set `release`. The process-wide
            // message lock stays held, because this runs inside callAgentTool.
            cv.wait(lock, [&] { return release; });
          }
          return inner(d, args);
        },
        [](herdr::Deadline, const std::string&) { return std::string("api"); });
  };
  const auto message = Args({{"target", S("writer")}, {"message", S("hi")}});
  // The async policy is needed: a deferred call would not start until get(), and `entered` would
  // never be set.
  auto first = std::async(std::launch::async, [&] {
    return Text(callAgentTool("dev_agent_message", message, slow));
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Makes sure the first call holds the message lock before the second one tries it. The
    // predicate also covers a notification sent before this wait began.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  EXPECT_EQ(Text(callAgentTool("dev_agent_message", message, Bind(fake))),
            std::string("error: ") + kBusy);
  // These arguments would fail as unexpected by themselves; the busy answer shows that the lock is
  // tried before they are looked at.
  EXPECT_EQ(Text(callAgentTool("dev_agent_message", Args({{"x", json::Value::Number(1)}}), Bind(fake))),
            std::string("error: ") + kBusy);
  EXPECT_NE(Text(callAgentTool("dev_agents_status", std::nullopt, Bind(fake))).find("\"agents\":["),
            std::string::npos);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // get() returns only after the first call has ended and let go of the lock, so the next message
  // can't be refused by chance.
  EXPECT_NE(first.get().find("\"delivery\":\"submitted\""), std::string::npos);
  EXPECT_NE(Text(callAgentTool("dev_agent_message", message, Bind(fake))).find("\"submitted\""),
            std::string::npos);
  // An argument error releases the lock too.
  EXPECT_EQ(Text(callAgentTool("dev_agent_message", std::nullopt, Bind(fake))),
            std::string("error: ") + kRequired);
  EXPECT_NE(Text(callAgentTool("dev_agent_message", message, Bind(fake))).find("\"submitted\""),
            std::string::npos);
}

TEST(AgentToolTest, RecordsEncodeInDeclaredOrder) {
  herdr::StatusReport status;
  status.observed_at = {1765807200, 0};
  // The second field is empty, and the expected JSON has no member for it between "id" and "kind".
  status.agents.push_back({"agent-1", "", "claude", "api", "idle", false});
  auto text = EncodeAgentRecord(AgentRecord(status));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(R"({"observed_at":"2025-12-15T14:00:00Z","agents":[{"id":"agent-1",)"
                               R"("kind":"claude","project":"api","status":"idle","needs_attention":false}],)"
                               R"("note":")") + herdr::kStatusNote + "\"}");
  status.observed_at = {253402300800, 0};  // year 10000
  // The value is the first second after 9999-12-31T23:59:59Z, so it is the earliest time past the
  // range the encoder can write.
  EXPECT_FALSE(EncodeAgentRecord(AgentRecord(status)));
}

TEST(AgentToolTest, ToolCallAnswers) {
  FakeHerdr fake;
  Serve(fake);
  testkit::LineRecorder out;
  // A failed check is answered as a tool result with isError set, not as a JSON-RPC error, and the
  // numeric id comes back as the bare 4.
  HandleAgentToolCall(out, json::Value::NumberLiteral("4"), "dev_agent_message",
                      Args({{"target", S("writer")}}), Bind(fake));
  // With no id given, the answer has no "id" member at all rather than a null one.
  HandleAgentToolCall(out, std::nullopt, "dev_agents_status",
                      Args({{"query", S("me")}}), [] {
                        return base::Result<herdr::Client>(base::Fail("herdr must be installed and available on PATH"));
                      });
  HandleAgentToolCall(out, json::Value::String("s"), "dev_agent_message",
                      Args({{"target", S("writer")}, {"message", S("hi")}}), Bind(fake));
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":")") +
                          kRequired + R"(","type":"text"}],"isError":true}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","result":{"content":[{"text":"herdr must be installed and available on PATH","type":"text"}],"isError":true}})");
  // The record is JSON inside a JSON string, so the line is parsed first and the text compared
  // unescaped.
  auto response = json::Parse(lines[2], json::Numbers::Literal);
  ASSERT_TRUE(response);
  const json::Value* text = response->find("result")->find("content")->as_array()[0].find("text");
  EXPECT_EQ(text->as_string(),
            R"({"agent_id":"agent-20c4d3db76cf8eb721403b8e","project":"api","delivery":"submitted",)"
            R"("acknowledgement":"not_observed","task_completion":"unknown","note":"Herdr accepted )"
            R"(the terminal submission. Agent acknowledgement and task completion have not been observed."})");
  // Success leaves isError out instead of writing false.
  EXPECT_EQ(response->find("result")->find("isError"), nullptr);
}

}  // namespace
}  // namespace mcp
