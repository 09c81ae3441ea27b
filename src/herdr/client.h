// Herdr: the program's only way to Herdr, the terminal workspace whose
// panes run the agents. It binds to the session and pane the program was
// started in, runs the `herdr` command with bounded time and output, reads
// the agents' metadata (never their transcripts), and types a message into
// one idle agent's prompt after its checks. It does not speak MCP: the tool
// layer (mcp) makes one Client per call and turns its records into text. It
// depends on json and base, and on OpenSSL for the hash behind agent IDs.
//
//   client.h    the Client and its binding to the environment (this file)
//   binding.h   which session and pane we belong to, from us or an ancestor
//   execute.h   the command runner: deadlines, output bounds, kill and reap
//   output.h    Herdr's replies: envelopes, their records, the compatibility record
//   status.h    the public agent status, the agent ID and exact matching
//   message.h   messaging one agent, and the receipt of what was observed
//   project.h   a working directory's project name, with the help of git
//   label.h     safeLabel: only short, plain labels get through
//
// Every Herdr run goes through the Client's runner and every deadline it
// decides (10 s for a status, 15 s for a message) is read on its clock, so
// tests hand in a fake Herdr and a clock they move.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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
#include "herdr/message.h"
#include "herdr/output.h"
#include "herdr/status.h"

namespace herdr {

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

class Client {
 public:
  // A client of `session` and `selfPane` that runs Herdr through `run`, names
  // projects through `project` and decides deadlines on `clock`.
  Client(std::string session, std::string selfPane, Runner run, ProjectFunc project,
         base::Clock clock = base::SteadyNow);

  const std::string& session() const { return session_; }
  const std::string& selfPane() const { return selfPane_; }

  // The moment `budget` from now on the client's clock: a caller's deadline.
  Deadline After(std::chrono::steady_clock::duration budget) const;

  // Runs `--session S words...` through the runner.
  RunResult command(Deadline deadline, const std::vector<std::string>& words,
                    std::stop_token stop = {}) const;

  // Fails with "Herdr is unavailable or incompatible; check herdr status in
  // the bound session" unless `status --json` shows a running, compatible
  // server of the bound session speaking the client's (non-zero) protocol.
  base::Result<void> compatible(Deadline deadline, std::stop_token stop = {}) const;

  // The public status of the session's agents, filtered by `query` when it is
  // not empty. Bounded to 10 s; fails with the messages of compatible,
  // snapshot, or "Herdr status timed out; request a fresh status". A
  // requested `stop` kills the herdr or git run under way and fails the call
  // at once, with a text that is not meant to be shown.
  base::Result<StatusReport> Status(Deadline deadline, const std::string& query,
                                    std::stop_token stop = {}) const;

  // The agent records of the session in Herdr's order. Fails when Herdr is
  // incompatible, the list cannot be read, or it holds more than 128 agents.
  base::Result<std::vector<RawAgent>> snapshot(Deadline deadline, std::stop_token stop = {}) const;

  // The public record of `raw`, whose project label is `project`.
  Agent publicAgent(const std::string& project, const RawAgent& raw) const;

  // The opaque agent ID ("agent-" and 24 hex digits), or "" when Herdr gave
  // no stable identity.
  std::string id(const RawAgent& raw) const;

  // Submits `message` to the one idle agent that `target` names, after the
  // identity and state checks; at most 15 s. On failure no receipt exists;
  // a submission Herdr did not clearly accept gives delivery "unknown".
  // Never cancelled: a half-done delivery is worse than a late one.
  base::Result<Receipt> Message(Deadline deadline, const std::string& target,
                                const std::string& message);

  // The agent record of pane `pane`, freshly read; fails with "agent changed
  // or became unavailable; request a fresh status before sending".
  base::Result<RawAgent> get(Deadline deadline, const std::string& pane) const;

  // The calling pane's record; fails with "cannot resolve the current Herdr
  // caller; no message was sent".
  base::Result<PaneRecord> caller(Deadline deadline) const;

  // True when the agent program itself holds the pane's terminal.
  bool foreground(Deadline deadline, const RawAgent& agent) const;

 private:
  std::string session_;
  std::string selfPane_;
  Runner run_;
  ProjectFunc project_;
  base::Clock clock_;
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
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
