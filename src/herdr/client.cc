#include "herdr/client.h"

#include "base/runner.h"
#include "base/strings.h"
#include "herdr/project.h"

namespace herdr {
namespace {

constexpr const char* kNotInPane =
    "start Tovrik MCP inside an existing Herdr pane with its inherited session environment";
constexpr const char* kNoHerdr = "herdr must be installed and available on PATH";
constexpr const char* kIncompatible =
    "Herdr is unavailable or incompatible; check herdr status in the bound session";
constexpr size_t kMaxSessionBytes = 128;


// Consumes one or more ASCII digits from the front of `s`.
bool TakeDigits(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && base::IsAsciiDigit(s[n])) ++n;
  s.remove_prefix(n);
  return n > 0;
}

}  // namespace

bool ValidSession(std::string_view s) {
  if (s.empty() || s.size() > kMaxSessionBytes || !base::IsAsciiAlnum(s.front())) return false;
  for (char c : s.substr(1)) {
    if (!base::IsAsciiAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool ValidPane(std::string_view s) {
  if (s.empty() || s.front() != 'w') return false;
  s.remove_prefix(1);
  if (!TakeDigits(s) || !s.starts_with(":p")) return false;
  s.remove_prefix(2);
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

RunResult Client::command(Deadline deadline, const std::vector<std::string>& words,
                          std::stop_token stop) const {
  std::vector<std::string> args;
  args.reserve(words.size() + 2);
  args.push_back("--session");
  args.push_back(session_);
  args.insert(args.end(), words.begin(), words.end());
  return run_(deadline, args, std::move(stop));
}

base::Result<void> Client::compatible(Deadline deadline, std::stop_token stop) const {
  RunResult run = command(deadline, {"status", "--json"}, std::move(stop));
  if (!run.ok()) return base::Fail(kIncompatible);
  auto c = ParseCompatibility(run.output);
  if (!c) return base::Fail(kIncompatible);
  if (!c->running || !c->compatible || !c->endpoint_compatible) return base::Fail(kIncompatible);
  if (c->client_session != session_ || c->server_session != session_) return base::Fail(kIncompatible);
  if (c->client_protocol == 0 || c->client_protocol != c->server_protocol) {
    return base::Fail(kIncompatible);
  }
  return {};
}

base::Result<Client> NewFromEnvironment() { return NewFromBinding(ProcessBinding()); }

base::Result<Client> NewFromBinding(const std::optional<Binding>& binding) {
  if (!binding) return base::Fail(kNotInPane);
  auto path = base::FindProgram("herdr");
  if (!path) return base::Fail(kNoHerdr);
  // Bound through an ancestor, herdr is told the pane as it would be inside
  // it: it may resolve the current pane from these variables.
  std::shared_ptr<const std::vector<std::string>> env;
  if (binding->inherited) {
    env = std::make_shared<const std::vector<std::string>>(EnvironmentWith(*binding));
  }
  Runner run = [herdr = *path, env](Deadline deadline, const std::vector<std::string>& args,
                                    std::stop_token stop) {
    return execute(deadline, herdr, args, env.get(), std::move(stop));
  };
  return Client(binding->session, binding->pane, std::move(run), projectName, base::SteadyNow);
}

}  // namespace herdr
