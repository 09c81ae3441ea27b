// Herdr: the program's only way to Herdr, the terminal workspace whose
// panes run the agents. It binds to the session and pane the program was
// started in, runs the `herdr` command with bounded time and output, reads
// the agents' metadata (never their transcripts), and types a message into
// one idle agent's prompt after its checks. It does not speak MCP: the tool
// layer (mcp) makes one Client per call, admits one message at a time in the
// whole process, and turns the records into text. It depends on json and
// base, and on OpenSSL for the hash behind agent IDs.
//
//   client.h    the Client: the binding and Herdr's commands, read into records (this file)
//   status.h    Status: the public agent status, the agent ID and exact matching
//   message.h   Message: one agent messaged after its checks, and the receipt
//   binding.h   which session and pane we belong to, from us or an ancestor
//   execute.h   the command runner: deadlines, output bounds, kill and reap
//   output.h    Herdr's replies: envelopes, their records, the compatibility record
//   project.h   a working directory's project name, with the help of git
//   label.h     safeLabel: only short, plain labels get through
//
// The Client is the transport: each of its methods runs one Herdr command
// (snapshot two) and reads the reply into a record, or fails. What is done
// with the records, the public status and the checks before a message, is
// in status.h and message.h, functions that take a Client. Every Herdr run
// goes through the Client's runner and every deadline they decide (10 s for
// a status, 15 s for a message) is read on its clock, so tests hand in a
// fake Herdr and a clock they move.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "herdr/binding.h"
#include "herdr/execute.h"
#include "herdr/output.h"

namespace herdr {

constexpr size_t kMaxAgents = 128;

// A function of the client's outside world that may also take the call's
// std::stop_token as a last argument. One that takes it must end at once
// when a stop is requested (the real runner kills its child); one that does
// not is never told, and the client checks the token between its calls.
template <class R, class... Args>
class Stoppable {
 public:
  Stoppable() = default;
  Stoppable(std::nullptr_t) {}
  template <class F>
    requires std::is_invocable_r_v<R, F&, Args..., std::stop_token>
  Stoppable(F f) : fn_(std::move(f)) {}
  template <class F>
    requires(!std::is_invocable_r_v<R, F&, Args..., std::stop_token> &&
             std::is_invocable_r_v<R, F&, Args...>)
  Stoppable(F f)
      : fn_([f = std::move(f)](Args... args, std::stop_token) mutable {
          return f(std::forward<Args>(args)...);
        }) {}

  explicit operator bool() const { return static_cast<bool>(fn_); }
  R operator()(Args... args) const { return fn_(std::forward<Args>(args)..., std::stop_token()); }
  R operator()(Args... args, std::stop_token stop) const {
    return fn_(std::forward<Args>(args)..., std::move(stop));
  }

 private:
  std::function<R(Args..., std::stop_token)> fn_;
};

// Runs the herdr command with the given arguments (without the program name).
using Runner = Stoppable<RunResult, Deadline, const std::vector<std::string>&>;
// Names the project of a working directory (projectName).
using ProjectFunc = Stoppable<std::string, Deadline, const std::string&>;

// True for a session name Herdr may give: ^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$.
bool ValidSession(std::string_view s);
// True for a pane ID: ^w[0-9]+:p[0-9]+$.
bool ValidPane(std::string_view s);

// Herdr's answer to `agent prompt`.
struct PromptReply {
  enum class Outcome {
    Refused,   // an error whose code says the agent was not prompted
    Prompted,  // result.type agent_prompted, with no error, from a clean run
    Unclear,   // anything else: a failed run, unreadable output, another answer
  };
  Outcome outcome = Outcome::Unclear;
  RawAgent agent;  // result.agent, when Prompted
};

// One Herdr session and pane, and the commands run in it. Made per call and
// only read afterwards, so it needs no lock.
class Client {
 public:
  // A client of `session` and `selfPane` that runs Herdr through `run`, names
  // projects through `project` and decides deadlines on `clock`.
  Client(std::string session, std::string selfPane, Runner run, ProjectFunc project,
         base::Clock clock = base::SteadyNow);

  const std::string& session() const { return session_; }
  const std::string& selfPane() const { return selfPane_; }
  const base::Clock& clock() const { return clock_; }

  // The moment `budget` from now on the client's clock: a caller's deadline.
  Deadline After(std::chrono::steady_clock::duration budget) const;

  // The project label of the working directory `cwd`, by the client's
  // project function (projectName outside tests).
  std::string project(Deadline deadline, const std::string& cwd, std::stop_token stop = {}) const;

  // Runs `--session S words...` through the runner.
  RunResult command(Deadline deadline, const std::vector<std::string>& words,
                    std::stop_token stop = {}) const;

  // Fails with "Herdr is unavailable or incompatible; check herdr status in
  // the bound session" unless `status --json` shows a running, compatible
  // server of the bound session speaking the client's (non-zero) protocol.
  base::Result<void> compatible(Deadline deadline, std::stop_token stop = {}) const;

  // The agent records of the session in Herdr's order, after compatible.
  // Fails with compatible's message, with "too many agents in the bound Herdr
  // session" past 128, or with "cannot read Herdr agent metadata; check the
  // bound session" when the list cannot be read.
  base::Result<std::vector<RawAgent>> snapshot(Deadline deadline, std::stop_token stop = {}) const;

  // The agent record of pane `pane`, freshly read; fails with "agent changed
  // or became unavailable; request a fresh status before sending".
  base::Result<RawAgent> get(Deadline deadline, const std::string& pane) const;

  // The calling pane's record; fails with "cannot resolve the current Herdr
  // caller; no message was sent".
  base::Result<PaneRecord> caller(Deadline deadline) const;

  // True when the agent program itself holds the pane's terminal. False
  // without asking Herdr when `agent` names no plain program.
  bool foreground(Deadline deadline, const RawAgent& agent) const;

  // Types `message`, byte for byte, into the prompt of pane `pane` and reads
  // Herdr's answer, whether the run succeeded or not (a failed run answers
  // on its error stream). Cannot fail: an answer that is not clear is
  // Unclear.
  PromptReply send(Deadline deadline, const std::string& pane, const std::string& message) const;

 private:
  std::string session_;
  std::string selfPane_;
  Runner run_;
  ProjectFunc project_;
  base::Clock clock_;
};

// Binds a client to the pane that HERDR_ENV, HERDR_SESSION and HERDR_PANE_ID
// name in our environment or, when none of them is set, in the nearest
// ancestor's that sets any, as worked out once when the program started
// (ProcessBinding), running the `herdr` found on our PATH on the real steady
// clock. Fails with "start Tovrik MCP inside an existing
// Herdr pane with its inherited session environment" or "herdr must be
// installed and available on PATH".
base::Result<Client> NewFromEnvironment();

// NewFromEnvironment with `binding` in place of the program's own: the same
// checks, the same messages.
base::Result<Client> NewFromBinding(const std::optional<Binding>& binding);

}  // namespace herdr
