// The Herdr client: bound to the one Herdr session and pane this program was
// started in, it runs the `herdr` tool for the agent tools and reads the
// agents' metadata (Status) or types a message into one idle agent's prompt
// after its identity and state checks (Message). A client is made per tool
// call and dropped afterwards.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "herdr/execute.h"
#include "herdr/records.h"

namespace herdr {

// Runs the herdr command with the given arguments (without the program name).
using runner = std::function<RunResult(Deadline, const std::vector<std::string>&)>;
// Names the project of a working directory (projectName).
using projectFunc = std::function<std::string(Deadline, const std::string&)>;

constexpr auto kStatusTimeout = std::chrono::seconds(10);
constexpr auto kMessageTimeout = std::chrono::seconds(15);
constexpr size_t kMaxAgents = 128;
constexpr size_t kMaxMessageBytes = 8000;

// True for a session name Herdr may give: ^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$.
bool validSession(std::string_view s);
// True for a pane ID: ^w[0-9]+:p[0-9]+$.
bool validPane(std::string_view s);

class Client {
 public:
  // The seam for tests: a client of `session` and `selfPane` that runs Herdr
  // through `run` and names projects through `project`.
  Client(std::string session, std::string selfPane, runner run, projectFunc project);

  const std::string& session() const { return session_; }
  const std::string& selfPane() const { return selfPane_; }

  // Runs `--session S words...` through the runner.
  RunResult command(Deadline deadline, const std::vector<std::string>& words) const;

  // Fails with "Herdr is unavailable or incompatible; check herdr status in
  // the bound session" unless `status --json` shows a running, compatible
  // server of the bound session speaking the client's (non-zero) protocol.
  base::Result<void> compatible(Deadline deadline) const;

  // The public status of the session's agents, filtered by `query` when it is
  // not empty. Bounded to 10 s; fails with the messages of compatible,
  // snapshot, or "Herdr status timed out; request a fresh status".
  base::Result<herdr::Status> Status(Deadline deadline, const std::string& query) const;

  // The agent records of the session in Herdr's order. Fails when Herdr is
  // incompatible, the list cannot be read, or it holds more than 128 agents.
  base::Result<std::vector<rawAgent>> snapshot(Deadline deadline) const;

  // The public record of `raw`, whose project label is `project`.
  Agent publicAgent(const std::string& project, const rawAgent& raw) const;

  // The opaque agent ID ("agent-" and 24 hex digits), or "" when Herdr gave
  // no stable identity.
  std::string id(const rawAgent& raw) const;

  // Submits `message` to the one idle agent that `target` names, after the
  // identity and state checks; at most 15 s. On failure no receipt exists;
  // a submission Herdr did not clearly accept gives delivery "unknown".
  base::Result<Receipt> Message(Deadline deadline, const std::string& target,
                                const std::string& message);

  // The agent record of pane `pane`, freshly read; fails with "agent changed
  // or became unavailable; request a fresh status before sending".
  base::Result<rawAgent> get(Deadline deadline, const std::string& pane) const;

  // The calling pane's record; fails with "cannot resolve the current Herdr
  // caller; no message was sent".
  base::Result<paneRecord> caller(Deadline deadline) const;

  // True when the agent program itself holds the pane's terminal.
  bool foreground(Deadline deadline, const rawAgent& agent) const;

 private:
  std::string session_;
  std::string selfPane_;
  runner run_;
  projectFunc project_;
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
};

// Binds a client to the pane that HERDR_ENV, HERDR_SESSION and HERDR_PANE_ID
// name in our environment or, when none of them is set, in the nearest
// ancestor's (see currentBinding), running the `herdr` found on our PATH.
// Fails with "start Tovrik MCP inside an existing Herdr pane with its
// inherited session environment" or "herdr must be installed and available
// on PATH".
base::Result<Client> NewFromEnvironment();

// True when `agent` would be found by `target`: the trimmed target equals the
// ID byte for byte, or the name or project under simple case folding.
bool matches(const Agent& agent, std::string_view target);

// True when `text` holds a control character other than line feed and tab.
bool unsafeMessage(std::string_view text);

}  // namespace herdr
