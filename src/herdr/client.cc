/*
 * Turns Herdr commands into checked records, and maps each kind of failure to one fixed message.
 * Client::command puts the bound session in front of the words and hands them to the injected
 * runner; compatible, snapshot, get, caller, foreground and send go through it and parse what
 * comes back. A record is handed on only when the run, the envelope type and the identifying
 * fields agree. NewFromBinding builds a Client from a binding, the herdr program found on PATH and
 * the steady clock; NewFromEnvironment feeds it the process's own binding.
 */
#include "herdr/client.h"

#include <utility>

#include "base/runner.h"
#include "base/strings.h"
#include "herdr/label.h"
#include "herdr/project.h"

namespace herdr {
namespace {

constexpr const char* kNotInPane =
    "start Tovrik MCP inside an existing Herdr pane with its inherited session environment";
constexpr const char* kNoHerdr = "herdr must be installed and available on PATH";
constexpr const char* kIncompatible =
    "Herdr is unavailable or incompatible; check herdr status in the bound session";
constexpr const char* kUnreadable = "cannot read Herdr agent metadata; check the bound session";
constexpr const char* kTooMany = "too many agents in the bound Herdr session";
constexpr const char* kUnavailable =
    "agent changed or became unavailable; request a fresh status before sending";
constexpr const char* kNoCaller = "cannot resolve the current Herdr caller; no message was sent";
constexpr size_t kMaxSessionBytes = 128;

// Consumes one or more ASCII digits from the front of `s`.
bool TakeDigits(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && base::IsAsciiDigit(s[n])) ++n;
  // The caller's view moves in place: "12:p3" becomes ":p3" and gives true, while ":p3" stays as
  // it is and gives false.
  s.remove_prefix(n);
  return n > 0;
}

// The codes by which Herdr refuses a prompt before it types anything.
bool RefusedBeforeSubmission(std::string_view code) {
  // Any other error code leaves send's reply Unclear, so a code belongs here only if it proves
  // that nothing was typed.
  return code == "agent_blocked" || code == "agent_not_found" || code == "agent_not_ready";
}

}  // namespace

bool ValidSession(std::string_view s) {
  // The empty test must come before front(), which is undefined on an empty view. The first
  // character has a narrower set than the rest: "a-b" passes, "-a" does not.
  if (s.empty() || s.size() > kMaxSessionBytes || !base::IsAsciiAlnum(s.front())) return false;
  for (char c : s.substr(1)) {
    if (!base::IsAsciiAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool ValidPane(std::string_view s) {
  if (s.empty() || s.front() != 'w') return false;
  s.remove_prefix(1);
  // TakeDigits has to run before the ":p" test, because it moves the view. For "w3:p12" it eats
  // the 3, ":p" is matched and cut, and 12 is left for the last step.
  if (!TakeDigits(s) || !s.starts_with(":p")) return false;
  s.remove_prefix(2);
  // Digits must be present and must end the text: "w3:p" fails on the first half, "w3:p1x" on the
  // second.
  return TakeDigits(s) && s.empty();
}

Client::Client(std::string session, std::string selfPane, Runner run, ProjectFunc project,
               base::Clock clock)
    : session_(std::move(session)),
      selfPane_(std::move(selfPane)),
      run_(std::move(run)),
      project_(std::move(project)),
      clock_(std::move(clock)) {}

Deadline Client::After(std::chrono::steady_clock::duration budget) const {
  return clock_() + budget;
}

std::string Client::project(Deadline deadline, const std::string& cwd, std::stop_token stop) const {
  return project_(deadline, cwd, std::move(stop));
}

RunResult Client::command(Deadline deadline, const std::vector<std::string>& words,
                          std::stop_token stop) const {
  std::vector<std::string> args;
  args.reserve(words.size() + 2);
  // Naming the session in front of the words means no method has to do it itself, and none depends
  // on which session herdr would pick on its own.
  args.push_back("--session");
  args.push_back(session_);
  args.insert(args.end(), words.begin(), words.end());
  return run_(deadline, args, std::move(stop));
}

base::Result<void> Client::compatible(Deadline deadline, std::stop_token stop) const {
  RunResult run = command(deadline, {"status", "--json"}, std::move(stop));
  // A failed run is refused before its output is looked at, even if that output holds a perfect
  // record.
  if (!run.ok()) return base::Fail(kIncompatible);
  auto c = ParseCompatibility(run.output);
  if (!c) return base::Fail(kIncompatible);
  if (!c->running || !c->compatible || !c->endpoint_compatible) return base::Fail(kIncompatible);
  // Both ends must name the bound session exactly, case included, so "Main" does not pass for
  // "main".
  if (c->client_session != session_ || c->server_session != session_) return base::Fail(kIncompatible);
  // Once the two are equal, testing one side for zero covers both: 7 and 7 pass, 3 and 4 fail, 0
  // and 0 fail.
  if (c->client_protocol == 0 || c->client_protocol != c->server_protocol) {
    return base::Fail(kIncompatible);
  }
  return {};
}

base::Result<std::vector<RawAgent>> Client::snapshot(Deadline deadline, std::stop_token stop) const {
  // Both runs share one deadline, so a slow status check leaves less time for the list. The token
  // is copied here rather than moved, because the second run needs it too.
  if (auto ok = compatible(deadline, stop); !ok) return base::Fail(ok.error());
  RunResult run = command(deadline, {"agent", "list"}, stop);
  if (!run.ok()) return base::Fail(kUnreadable);
  auto env = ParseEnvelope(run.output, Want::Agents);
  // A list that is absent or null counts as unreadable, which keeps it apart from a session that
  // truly has no agents.
  if (!env || env->has_error || env->type != "agent_list" || !env->agents) {
    return base::Fail(kUnreadable);
  }
  // The limit itself passes: 128 agents are returned, 129 fail as a whole instead of being cut
  // short.
  if (env->agents->size() > kMaxAgents) return base::Fail(kTooMany);
  return std::move(*env->agents);
}

base::Result<RawAgent> Client::get(Deadline deadline, const std::string& pane) const {
  RunResult run = command(deadline, {"agent", "get", pane});
  if (!run.ok()) return base::Fail(kUnavailable);
  auto env = ParseEnvelope(run.output, Want::Agent);
  // The record must be for the pane that was asked about; an answer about another one is a
  // failure.
  if (!env || env->has_error || env->type != "agent_info" || env->agent.Pane != pane) {
    return base::Fail(kUnavailable);
  }
  return std::move(env->agent);
}

base::Result<PaneRecord> Client::caller(Deadline deadline) const {
  RunResult run = command(deadline, {"pane", "current", "--current"});
  if (!run.ok()) return base::Fail(kNoCaller);
  auto env = ParseEnvelope(run.output, Want::Pane);
  if (!env || env->has_error || env->type != "pane_current" || !ValidPane(env->pane.pane) ||
      env->pane.terminal.empty()) {
    return base::Fail(kNoCaller);
  }
  return std::move(env->pane);
}

bool Client::foreground(Deadline deadline, const RawAgent& agent) const {
  const std::string& program = agent.Kind;
  // An empty name would equal the empty name of a process below, and a name that safeLabel alters
  // is not a plain program name, so both end here before a command is spent.
  if (program.empty() || safeLabel(program) != program) return false;
  RunResult run = command(deadline, {"pane", "process-info", "--pane", agent.Pane});
  if (!run.ok()) return false;
  auto env = ParseEnvelope(run.output, Want::ProcessInfo);
  if (!env || env->has_error) return false;
  if (env->type != "pane_process_info" || env->process.pane != agent.Pane) return false;
  // One matching process is enough. Either its name or the base of its first argument may match,
  // and argv is tested for emptiness because front() needs an element.
  for (const ForegroundProcess& p : env->process.foreground) {
    if (p.name == program) return true;
    if (!p.argv.empty() && BasePath(p.argv.front()) == program) return true;
  }
  return false;
}

PromptReply Client::send(Deadline deadline, const std::string& pane,
                         const std::string& message) const {
  RunResult run = command(deadline, {"agent", "prompt", pane, message});
  PromptReply reply;
  auto env = ParseEnvelope(run.output, Want::Agent);
  // The reply starts out as Unclear, so each path that sets nothing reports that the outcome is
  // unknown.
  if (!env) return reply;
  // A refusal counts without looking at run.ok(), since it may arrive with a failed run. Prompted
  // needs a clean run as well, and an error with an unlisted code stays Unclear even after one.
  if (env->has_error && RefusedBeforeSubmission(env->error_code)) {
    reply.outcome = PromptReply::Outcome::Refused;
  } else if (run.ok() && !env->has_error && env->type == "agent_prompted") {
    reply.outcome = PromptReply::Outcome::Prompted;
    reply.agent = std::move(env->agent);
  }
  return reply;
}

base::Result<Client> NewFromEnvironment() { return NewFromBinding(ProcessBinding()); }

base::Result<Client> NewFromBinding(const std::optional<Binding>& binding) {
  if (!binding) return base::Fail(kNotInPane);
  // A lookup that does not answer within one command's time is left to each
  // run, which looks the name up again within its own deadline.
  std::string herdr = "herdr";
  // The result has two layers: an empty outer one means the lookup did not finish, an empty inner
  // one that it finished and found no program. Only the second is a failure here.
  auto path = base::FindProgramWithin(herdr, base::SteadyNow() + kCommandTimeout);
  if (path && !*path) return base::Fail(kNoHerdr);
  if (path) herdr = std::move(**path);
  // Bound through an ancestor, herdr is told the pane as it would be inside
  // it: it may resolve the current pane from these variables.
  std::shared_ptr<const std::vector<std::string>> env;
  if (binding->inherited) {
    env = std::make_shared<const std::vector<std::string>>(EnvironmentWith(*binding));
  }
  // The runner outlives this function, so it owns the program name and a share of env. Copies of
  // the runner share the one environment, which keeps the raw pointer given to execute valid.
  Runner run = [herdr = std::move(herdr), env](Deadline deadline, const std::vector<std::string>& args,
                                    std::stop_token stop) {
    return execute(deadline, herdr, args, env.get(), std::move(stop));
  };
  return Client(binding->session, binding->pane, std::move(run), projectName, base::SteadyNow);
}

}  // namespace herdr
