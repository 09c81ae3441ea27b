/*
 * Drives Message against a fake Herdr that gives prepared answers and has its own clock. A
 * Scenario holds the answers, Apply installs them in a fake, and Send runs one message through a
 * new Client and returns the error or receipt, the number of prompts and the calls as an Outcome.
 * The tables vary the answers and check both the result and whether the text was typed. The last
 * two tests call EncodeReceipt and unsafeMessage directly.
 */
#include "herdr/message.h"

#include <gtest/gtest.h>

#include <functional>

#include "herdr/client.h"
#include "support/herdr/fake_herdr.h"

namespace herdr {
namespace {

using namespace std::chrono_literals;
using testkit::FakeAgent;
using testkit::FakeHerdr;
using testkit::Failed;
using testkit::Ok;

// The ID expected for the default target in session "main". It is written out, so a change in how
// IDs are formed shows up here. The session value and the terminal both enter into it, as the two
// "replaced" rows show.
constexpr const char* kTargetID = "agent-20c4d3db76cf8eb721403b8e";

// What the fake Herdr answers in one messaging run. By default the caller
// (pane w1:p1, terminal t1) messages "writer" (pane w1:p2), an idle claude in
// /src/api with claude in the foreground, and Herdr accepts the prompt.
struct Scenario {
  // What the Client is told its pane is. `current` is what Herdr answers to the same question, and
  // the two are separate so that a row can make them disagree.
  std::string selfPane = "w1:p1";
  // Differs from the target in pane, terminal, name, directory and session value, so that neither
  // the match nor the self check confuses the two by default.
  FakeAgent me = [] {
    FakeAgent a;
    a.pane = "w1:p1";
    a.terminal = "t1";
    a.name = "me";
    a.cwd = "/src/me";
    a.session_value = "s-1";
    return a;
  }();
  FakeAgent target;  // the default FakeAgent is "writer" in w1:p2
  std::vector<FakeAgent> extra;  // more agents in the list
  // Each vector holds the answers to one command in the order they are given out; a single entry
  // is the first answer.
  std::vector<RunResult> status = {Ok(testkit::StatusJSON("main"))};
  // Optional where the default depends on other fields: Apply works it out only after a row has
  // made its changes.
  std::optional<std::vector<RunResult>> list;  // default: me, target, extra
  std::vector<RunResult> current = {Ok(testkit::PaneCurrentJSON("w1:p1", "t1"))};
  // The agent as the first and the second re-read show it. Setting only `second` makes a change
  // that happens between the two checks.
  std::optional<FakeAgent> first, second;  // default: target
  // For answers that are not an agent record, such as a failed run.
  std::optional<std::vector<RunResult>> gets;  // overrides first/second
  std::vector<RunResult> process = {
      Ok(testkit::ProcessInfoJSON("w1:p2", R"([{"name":"zsh","argv":["zsh"]},{"name":"claude","argv":["claude"]}])"))};
  std::optional<std::vector<RunResult>> prompt;  // default: prompted target

  // Defaults are built from `target` here, so a row that changes the target changes the list, both
  // re-reads and the prompt reply with it. `process` does not follow: its default names pane w1:p2
  // and claude, and a row with another kind of program must set it too.
  void Apply(FakeHerdr& fake) const {
    fake.On("status --json", status);
    std::vector<FakeAgent> agents = {me, target};
    agents.insert(agents.end(), extra.begin(), extra.end());
    fake.On("agent list", list ? *list : std::vector<RunResult>{Ok(testkit::AgentListJSON(agents))});
    fake.On("pane current --current", current);
    fake.On("agent get " + target.pane,
            gets ? *gets
                 : std::vector<RunResult>{Ok(testkit::AgentInfoJSON(first.value_or(target))),
                                          Ok(testkit::AgentInfoJSON(second.value_or(target)))});
    fake.On("pane process-info --pane " + target.pane, process);
    fake.On("agent prompt " + target.pane,
            prompt ? *prompt : std::vector<RunResult>{Ok(testkit::PromptedJSON(target))});
  }
};

// The last part of the path: "/src/api" gives "api". Without a slash, rfind returns npos, npos + 1
// wraps to 0, and the whole text is the project.
std::string ProjectOf(Deadline, const std::string& cwd) { return cwd.substr(cwd.rfind('/') + 1); }

// Either `error` is set and `receipt` is left at its empty default, or the receipt is the one
// Message returned. `prompts` counts typed texts in both cases.
struct Outcome {
  std::optional<std::string> error;
  Receipt receipt;
  size_t prompts = 0;
  std::vector<std::vector<std::string>> calls;
};

// Messages `target` on the fake's clock, with `within` of it left to the
// caller's deadline.
Outcome Send(const Scenario& sc, const std::string& target, const std::string& message,
             std::chrono::milliseconds within = 60s,
             std::function<void(FakeHerdr&)> tweak = nullptr) {
  FakeHerdr fake;
  sc.Apply(fake);
  // Runs after Apply, so it can add to the fake what a Scenario has no field for, such as a delay.
  if (tweak) tweak(fake);
  // Client and deadline both read the fake's clock, so a wait of 15 s need not really pass.
  Client client("main", sc.selfPane, fake.Runner(), ProjectOf, fake.Clock());
  auto r = Message(client, fake.Now() + within, target, message);
  Outcome out;
  if (r) out.receipt = *r;
  else out.error = r.error().message();
  out.prompts = fake.Count("agent prompt " + sc.target.pane);
  // Copied out because the fake ends with this function.
  out.calls = fake.Calls();
  return out;
}

// Each call starts from a new default Scenario, so rows share no state and show only what they
// change.
template <class F>
Scenario With(F change) {
  Scenario sc;
  change(sc);
  return sc;
}

// Starts from the default FakeAgent, not from a row's own target. It therefore suits only rows
// that leave `target` alone.
FakeAgent Changed(std::function<void(FakeAgent&)> change) {
  FakeAgent a;
  change(a);
  return a;
}

// Always answers for pane w1:p2, the default target's; rows about another pane build their answer
// themselves.
std::vector<RunResult> ProcessList(const std::string& list) {
  return {Ok(testkit::ProcessInfoJSON("w1:p2", list))};
}

// The pieces join to a whole error reply: "agent_busy" gives {"error":{"code":"agent_busy"}}.
std::string Error(const std::string& code) {
  return R"({"error":{"code":")" + code + R"("}})";
}

TEST(MessageTest, SubmitsAfterEveryCheckInOrder) {
  // Blanks at both ends, a line feed and a tab: the text must arrive exactly so, although the
  // target " Writer " is matched without regard to blanks and case.
  const std::string message = "  please rebase\n\tthen run the tests  ";
  Outcome out = Send(Scenario{}, " Writer ", message);
  // The text after << is evaluated only when the assertion fails, and then the error is set.
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(EncodeReceipt(out.receipt),
            std::string(R"({"agent_id":")") + kTargetID +
                R"(","project":"api","delivery":"submitted","acknowledgement":"not_observed",)"
                R"("task_completion":"unknown","note":"Herdr accepted the terminal submission. )"
                R"(Agent acknowledgement and task completion have not been observed."})");
  // The exact calls in order. The foreground check lies between the two reads of the agent,
  // nothing comes between the second read and the prompt, and the message is one argument.
  std::vector<std::vector<std::string>> want = {
      {"status", "--json"},
      {"agent", "list"},
      {"pane", "current", "--current"},
      {"agent", "get", "w1:p2"},
      {"pane", "process-info", "--pane", "w1:p2"},
      {"agent", "get", "w1:p2"},
      {"agent", "prompt", "w1:p2", message},
  };
  EXPECT_EQ(out.calls, want);
}

// Every refusal of the checks, and that nothing was typed after it.
TEST(MessageTest, FailureTable) {
  // The texts are spelled out again because message.cc keeps its own in an unnamed namespace; a
  // change of wording there must be made here as well.
  const std::string kArgs =
      "provide an exact agent ID, name or project and a nonempty message of at most 8000 bytes";
  // Not one of Message's own texts: it hands on the error that snapshot returns, as with the next
  // one.
  const std::string kIncompatible =
      "Herdr is unavailable or incompatible; check herdr status in the bound session";
  const std::string kUnreadable = "cannot read Herdr agent metadata; check the bound session";
  const std::string kNoMatch =
      "no existing agent matches; request dev_agents_status and use an exact agent ID";
  const std::string kMany =
      "more than one agent matches; request dev_agents_status and choose an exact agent ID";
  const std::string kNoIdentity = "Herdr did not provide a stable agent identity; request a fresh status";
  // Comes from the client's caller lookup and is passed on unchanged.
  const std::string kNoCaller = "cannot resolve the current Herdr caller; no message was sent";
  const std::string kSelf = "cannot message the calling agent; select another existing agent";
  // The error of a failed get, the same for the first and the second re-read.
  const std::string kUnavailable =
      "agent changed or became unavailable; request a fresh status before sending";
  const std::string kIdentity = "agent identity changed; request a fresh status before sending";
  const std::string kBusy =
      "recipient is busy, blocked or unknown; inspect its Herdr state before sending";
  const std::string kForeground =
      "recipient is not verified in the foreground; bring it to its input prompt in Herdr";
  const std::string kChanged = "recipient changed before delivery; request a fresh status";
  const std::string kRejected =
      "Herdr rejected the recipient before submission; inspect its current state";


  struct Case {
    const char* name;
    Scenario sc;
    std::string target;
    // A std::string, so that the NUL row can hold three bytes; a plain literal would end at the
    // NUL and pass as "a".
    std::string message;
    std::string error;
  } cases[] = {
      // The arguments, before Herdr is asked anything.
      {"blank target", Scenario{}, " \t", "hi", kArgs},
      {"blank message", Scenario{}, "writer", " \n ", kArgs},
      {"8001 bytes", Scenario{}, "writer", std::string(8001, 'a'), kArgs},
      {"2700 three-byte characters", Scenario{}, "writer", [] {
         std::string s;
         // Three bytes each, 8100 in all: over the limit in bytes though far below 8000
         // characters.
         for (int i = 0; i < 2700; ++i) s += "\u20ac";
         return s;
       }(), kArgs},
      {"carriage return", Scenario{}, "writer", "line\r\n", kArgs},
      {"escape", Scenario{}, "writer", "\x1b[2J", kArgs},
      {"NUL", Scenario{}, "writer", std::string("a\0b", 3), kArgs},
      {"C1 control", Scenario{}, "writer", "a\u0085b", kArgs},
      // Reading the agent list.
      {"Herdr incompatible", With([](Scenario& s) { s.status = {Failed()}; }), "writer", "hi",
       kIncompatible},
      {"list unreadable", With([](Scenario& s) { s.list = {{Ok("{}")}}; }), "writer", "hi",
       kUnreadable},
      // Exactly one agent must match.
      {"no match", Scenario{}, "nobody", "hi", kNoMatch},
      {"kind does not match", Scenario{}, "claude", "hi", kNoMatch},
      {"name of one, project of another", With([](Scenario& s) {
         // This agent's project is "writer", from its directory, and the default target's name is
         // "writer". One word thus hits two agents by different fields, and neither may win.
         FakeAgent b;
         b.pane = "w2:p1";
         b.terminal = "t9";
         b.name = "other";
         b.cwd = "/src/writer";
         s.extra = {b};
       }), "writer", "hi", kMany},
      // The recipient needs an identity that a re-read can confirm.
      {"no session value", With([](Scenario& s) { s.target.session_value = ""; }), "writer", "hi",
       kNoIdentity},
      {"pane not a pane ID", With([](Scenario& s) { s.target.pane = "pane-2"; }), "writer", "hi",
       kNoIdentity},
      // Who is calling must be known before anything else is read.
      {"caller run fails", With([](Scenario& s) { s.current = {Failed()}; }), "writer", "hi",
       kNoCaller},
      {"caller pane malformed",
       With([](Scenario& s) { s.current = {Ok(testkit::PaneCurrentJSON("p1", "t1"))}; }), "writer",
       "hi", kNoCaller},
      {"caller terminal empty",
       With([](Scenario& s) { s.current = {Ok(testkit::PaneCurrentJSON("w1:p1", ""))}; }),
       "writer", "hi", kNoCaller},
      {"caller of another type", With([](Scenario& s) {
         // Pane and terminal are both right; the reply is refused for its type alone.
         s.current = {Ok(R"({"result":{"type":"pane_info","pane":{"pane_id":"w1:p1","terminal_id":"t1"}}})")};
       }), "writer", "hi", kNoCaller},
      {"caller error", With([](Scenario& s) {
         // A complete record does not outweigh an error beside it.
         s.current = {Ok(R"({"result":{"type":"pane_current","pane":{"pane_id":"w1:p1","terminal_id":"t1"}},"error":{"code":"x"}})")};
       }), "writer", "hi", kNoCaller},
      // Never the caller itself, by pane or by terminal.
      {"own pane by name", Scenario{}, "me", "hi", kSelf},
      {"Herdr's caller pane",
       With([](Scenario& s) {
         // Only the pane Herdr reports can catch this one: the client's own pane is w9:p9, and
         // terminal t1 is not the target's t2.
         s.selfPane = "w9:p9";
         s.current = {Ok(testkit::PaneCurrentJSON("w1:p2", "t1"))};
       }),
       "writer", "hi", kSelf},
      {"same terminal, other pane",
       With([](Scenario& s) { s.current = {Ok(testkit::PaneCurrentJSON("w1:p1", "t2"))}; }),
       "writer", "hi", kSelf},
      // The first re-read of the recipient.
      {"first get fails", With([](Scenario& s) { s.gets = {{Failed()}}; }), "writer", "hi",
       kUnavailable},
      {"first get names another pane",
       With([](Scenario& s) { s.first = Changed([](FakeAgent& a) { a.pane = "w1:p3"; }); }),
       "writer", "hi", kUnavailable},
      {"first get of another type", With([](Scenario& s) {
         // The pane is the right one, so only the wrong type can refuse it.
         s.gets = {{Ok(R"({"result":{"type":"agent_list","agent":{"pane_id":"w1:p2"}}})")}};
       }), "writer", "hi", kUnavailable},
      // It is still the same agent in the same directory.
      {"replaced agent",
       With([](Scenario& s) { s.first = Changed([](FakeAgent& a) { a.session_value = "s-3"; }); }),
       "writer", "hi", kIdentity},
      {"moved agent",
       With([](Scenario& s) { s.first = Changed([](FakeAgent& a) { a.cwd = "/src/web"; }); }),
       "writer", "hi", kIdentity},
      // It is idle or done, ready for input and not launching.
      {"working", With([](Scenario& s) { s.first = Changed([](FakeAgent& a) { a.state = "working"; }); }),
       "writer", "hi", kBusy},
      {"blocked", With([](Scenario& s) { s.first = Changed([](FakeAgent& a) { a.state = "blocked"; }); }),
       "writer", "hi", kBusy},
      {"Idle", With([](Scenario& s) { s.first = Changed([](FakeAgent& a) { a.state = "Idle"; }); }),
       "writer", "hi", kBusy},
      {"not interactive", With([](Scenario& s) {
         // An explicit false; null and true are accepted in a later table.
         s.first = Changed([](FakeAgent& a) { a.extra = R"(,"interactive_ready":false)"; });
       }), "writer", "hi", kBusy},
      {"launch pending", With([](Scenario& s) {
         s.first = Changed([](FakeAgent& a) { a.extra = R"(,"launch_pending":true)"; });
       }), "writer", "hi", kBusy},
      // The agent program itself holds the terminal.
      {"no agent program", With([](Scenario& s) {
         // Program and process name are both empty and would be equal in a plain comparison; an
         // empty name must still not verify anything.
         s.target.kind = "";
         s.process = {Ok(testkit::ProcessInfoJSON("w1:p2", R"([{"name":"","argv":[""]}])"))};
       }), "writer", "hi", kForeground},
      {"unsafe agent program", With([](Scenario& s) {
         // Again both sides agree, but a name with a leading blank is not accepted as a program.
         s.target.kind = " claude";
         s.process = {Ok(testkit::ProcessInfoJSON("w1:p2", R"([{"name":" claude"}])"))};
       }), "writer", "hi", kForeground},
      {"shell in the foreground", With([](Scenario& s) { s.process = ProcessList(R"([{"name":"zsh","argv":["-zsh"]}])"); }),
       "writer", "hi", kForeground},
      {"no foreground processes", With([](Scenario& s) { s.process = ProcessList("[]"); }), "writer",
       "hi", kForeground},
      {"argv names a path under the program", With([](Scenario& s) {
         // The program's name is only a directory in the middle of the path; the last part is
         // "node". The accepted rows have it as the last part.
         s.process = ProcessList(R"([{"name":"node","argv":["/opt/claude/bin/node"]}])");
       }), "writer", "hi", kForeground},
      {"process info fails", With([](Scenario& s) { s.process = {Failed()}; }), "writer", "hi",
       kForeground},
      {"process info of another pane", With([](Scenario& s) {
         // The right program, but in a pane that is not the recipient's.
         s.process = {Ok(testkit::ProcessInfoJSON("w1:p3", R"([{"name":"claude"}])"))};
       }), "writer", "hi", kForeground},
      {"process info with an error", With([](Scenario& s) {
         // Even an empty error object spoils the reply, although everything else in it is right.
         s.process = {Ok(R"({"result":{"type":"pane_process_info","process_info":{"pane_id":"w1:p2","foreground_processes":[{"name":"claude"}]}},"error":{}})")};
       }), "writer", "hi", kForeground},
      {"process info of another type", With([](Scenario& s) {
         // The process list itself would pass; the type does not.
         s.process = {Ok(R"({"result":{"type":"pane_info","process_info":{"pane_id":"w1:p2","foreground_processes":[{"name":"claude"}]}}})")};
       }), "writer", "hi", kForeground},
      {"process names differ in case", With([](Scenario& s) { s.process = ProcessList(R"([{"name":"Claude"}])"); }),
       "writer", "hi", kForeground},
      // The second re-read, just before typing.
      {"second get fails", With([](Scenario& s) {
         // The first answer must be good, or the run would stop at the first re-read and never
         // reach the second. Both rows give the same error text, so the order of the answers is
         // what tells them apart.
         s.gets = {{Ok(testkit::AgentInfoJSON(s.target)), Failed()}};
       }), "writer", "hi", kUnavailable},
      // Still the same idle agent, in the same directory.
      {"became busy", With([](Scenario& s) { s.second = Changed([](FakeAgent& a) { a.state = "working"; }); }),
       "writer", "hi", kChanged},
      {"replaced before delivery",
       With([](Scenario& s) { s.second = Changed([](FakeAgent& a) { a.terminal = "t7"; }); }),
       "writer", "hi", kChanged},
      {"moved before delivery",
       With([](Scenario& s) { s.second = Changed([](FakeAgent& a) { a.cwd = "/src/web"; }); }),
       "writer", "hi", kChanged},
      {"launching before delivery", With([](Scenario& s) {
         // The first re-read keeps the default, so the run passes kNotIdle and fails later, with
         // kChanged.
         s.second = Changed([](FakeAgent& a) { a.extra = R"(,"launch_pending":true)"; });
       }), "writer", "hi", kChanged},
      {"not interactive before delivery", With([](Scenario& s) {
         s.second = Changed([](FakeAgent& a) { a.extra = R"(,"interactive_ready":false)"; });
       }), "writer", "hi", kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Send(c.sc, c.target, c.message);
    // Stops the test before the next line reads an error that is not there, and shows what was
    // delivered instead.
    ASSERT_TRUE(out.error) << "delivery " << out.receipt.delivery;
    EXPECT_EQ(*out.error, c.error);
    // The fake counts prompts itself, so a text typed before a late failure would show here.
    EXPECT_EQ(out.prompts, 0u);
  }
}

// Herdr's answer to the prompt decides the receipt; only its refusal codes
// before submission are errors.
TEST(MessageTest, PromptOutcomes) {
  // The same pane with another session value, hence another ID than the one the checks confirmed.
  FakeAgent other = Changed([](FakeAgent& a) { a.session_value = "s-9"; });
  struct Case {
    const char* name;
    std::vector<RunResult> prompt;
    // One field serves both kinds of row, because no error text equals a delivery word: a row that
    // ends the wrong way fails on the comparison.
    std::string want;  // delivery, or the error text
  } cases[] = {
      {"prompted", {Ok(testkit::PromptedJSON(FakeAgent{}))}, "submitted"},
      {"prompted with error null",
       {Ok(R"({"error":null,"result":{"type":"agent_prompted","agent":)" + FakeAgent{}.JSON() + "}}")},
       "submitted"},
      {"not ready on stderr", {Failed(Error("agent_not_ready"))},
       "Herdr rejected the recipient before submission; inspect its current state"},
      {"blocked on stderr", {Failed(Error("agent_blocked"))},
       "Herdr rejected the recipient before submission; inspect its current state"},
      {"not found on stdout", {Ok(Error("agent_not_found"))},
       "Herdr rejected the recipient before submission; inspect its current state"},
      {"other code", {Failed(Error("agent_busy"))}, "unknown"},
      {"failed without output", {Failed()}, "unknown"},
      {"another agent prompted", {Ok(testkit::PromptedJSON(other))}, "unknown"},
      {"another type", {Ok(R"({"result":{"type":"agent_info","agent":)" + FakeAgent{}.JSON() + "}}")},
       "unknown"},
      {"failed run with a prompted record", {Failed(testkit::PromptedJSON(FakeAgent{}))}, "unknown"},
      {"unreadable output", {Ok("ok")}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc;
    sc.prompt = c.prompt;
    Outcome out = Send(sc, "writer", "hi");
    // Holds for every row, the failed ones too: the prompt is tried once and not repeated when its
    // answer is unclear.
    EXPECT_EQ(out.prompts, 1u);
    if (out.error) {
      EXPECT_EQ(*out.error, c.want);
      continue;
    }
    // A row that wanted an error but got a receipt fails here, since its `want` is the error text.
    EXPECT_EQ(out.receipt.delivery, c.want);
    EXPECT_EQ(out.receipt.agent_id, kTargetID);
    EXPECT_EQ(out.receipt.project, "api");
    EXPECT_EQ(out.receipt.acknowledgement, "not_observed");
    EXPECT_EQ(out.receipt.task_completion, "unknown");
    // The note for "submitted" is already checked in full by the first test.
    if (c.want == "unknown") {
      EXPECT_EQ(out.receipt.note,
                "Delivery could not be established. Do not resend automatically; inspect the "
                "recipient in Herdr first.");
    }
  }
}

// What passes the checks: the limits, the states and the foreground rules
// that accept a recipient.
TEST(MessageTest, Accepted) {
  // No wanted result is stored, since every row must end as "submitted" with one prompt.
  struct Case {
    const char* name;
    Scenario sc;
    std::string target;
    std::string message;
  } cases[] = {
      {"8000 bytes", Scenario{}, "writer", std::string(8000, 'a')},
      {"line feeds and tabs", Scenario{}, "writer", "a\n\tb\n"},
      {"zero-width space", Scenario{}, "writer", "a\u200bb"},
      {"invalid UTF-8", Scenario{}, "writer", "a\xff"},
      {"by ID", Scenario{}, kTargetID, "hi"},
      {"by project", Scenario{}, "API", "hi"},
      {"done", With([](Scenario& s) {
         // Both re-reads must say "done"; with only one set, the other would be the default
         // target.
         s.first = s.second = Changed([](FakeAgent& a) { a.state = "done"; });
       }), "writer", "hi"},
      {"interactive_ready null and true", With([](Scenario& s) {
         // Two ways to be ready, one for each re-read, so a single run covers both.
         s.first = Changed([](FakeAgent& a) { a.extra = R"(,"interactive_ready":null)"; });
         s.second = Changed([](FakeAgent& a) { a.extra = R"(,"interactive_ready":true)"; });
       }), "writer", "hi"},
      {"argv names the program", With([](Scenario& s) {
         // The process is called "node"; the last part of its first argument is what names the
         // program.
         s.process = {Ok(testkit::ProcessInfoJSON("w1:p2", R"([{"name":"node","argv":["/usr/lib/node_modules/claude","--x"]}])"))};
       }), "writer", "hi"},
      {"argv with a trailing slash", With([](Scenario& s) {
         // The slash at the end must not leave an empty last part.
         s.process = {Ok(testkit::ProcessInfoJSON("w1:p2", R"([{"name":"node","argv":["/opt/claude/"]}])"))};
       }), "writer", "hi"},
      {"the list's state does not matter", With([](Scenario& s) {
         // The copies are taken before the target is changed, so the re-reads still show it idle
         // while the list shows it working. In the other order both re-reads would be refused.
         s.first = s.second = s.target;
         s.target.state = "working";
       }),
       "writer", "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Send(c.sc, c.target, c.message);
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_EQ(out.receipt.delivery, "submitted");
    ASSERT_EQ(out.prompts, 1u);
    // The prompt is the last call and the message its last argument, compared byte for byte; this
    // matters for the invalid UTF-8 row.
    EXPECT_EQ(out.calls.back().back(), c.message);
  }
}

// The checks took too long: nothing is typed once the deadline has passed,
// whether it is the caller's or the message's own 15 seconds.
TEST(MessageTest, DeadlinePassedDuringTheChecks) {
  struct Case {
    const char* name;
    std::chrono::milliseconds within;  // the caller's deadline
    // Counts twice, as the agent is read two times: 2 x 200 ms is past 300 ms but within 401 ms. 2
    // x 7500 ms reaches the 15 s exactly, which is already too late, and 2 x 7499 ms leaves 2 ms.
    std::chrono::milliseconds get;     // what each re-read takes
    bool sent;
  } cases[] = {
      {"caller's deadline passed", 300ms, 200ms, false},
      {"caller's deadline not yet", 401ms, 200ms, true},
      {"fifteen seconds passed", 60s, 7500ms, false},
      {"fifteen seconds not yet", 60s, 7499ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Send(Scenario{}, "writer", "hi", c.within,
                       [&](FakeHerdr& fake) { fake.Delay("agent get w1:p2", c.get); });
    // A row just inside the deadline must really send; otherwise a check that always refused would
    // pass the table.
    if (c.sent) {
      EXPECT_FALSE(out.error) << *out.error;
      EXPECT_EQ(out.prompts, 1u);
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, "Herdr metadata check timed out; no message was sent");
    EXPECT_EQ(out.prompts, 0u);
  }
}

TEST(EncodeReceiptTest, FieldsInDeclaredOrder) {
  // Filled by position, so the values depend on the order of Receipt's fields just as the JSON
  // does.
  Receipt r{"agent-1", "api", "submitted", "not_observed", "unknown", "n & m"};
  EXPECT_EQ(EncodeReceipt(r),
            R"({"agent_id":"agent-1","project":"api","delivery":"submitted",)"
            R"("acknowledgement":"not_observed","task_completion":"unknown","note":"n \u0026 m"})");
}

TEST(UnsafeMessageTest, ControlCharactersOtherThanLineFeedAndTab) {
  struct Case {
    // A std::string for the NUL row: from a plain literal it would be empty, and an empty text is
    // not unsafe.
    std::string text;
    bool unsafe;
  } cases[] = {
      {"plain", false},        {"a\nb\tc", false},    {"a\rb", true},
      {"\x1b", true},          {"\x7f", true},        {"\u009f", true},
      {"\u00a0", false},       {"\u200b", false},     {"\xff\xfe", false},
      {std::string(1, '\0'), true},
  };
  // Neighbours mark the edge: U+009F is the last control character and U+00A0 after it passes.
  // U+200B passes here, though safeLabel refuses it.
  for (const Case& c : cases) {
    // The rows have no name, so the text itself marks the failing one.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unsafeMessage(c.text), c.unsafe);
  }
}

}  // namespace
}  // namespace herdr
