// Agent status: the public view of the session's agents.
#include <openssl/evp.h>

#include <unordered_map>

#include "base/utf8.h"
#include "herdr/client.h"
#include "herdr/label.h"
#include "json/value.h"

namespace herdr {
namespace {

constexpr const char* kUnreadable = "cannot read Herdr agent metadata; check the bound session";
constexpr const char* kTooMany = "too many agents in the bound Herdr session";
constexpr const char* kStatusTimedOut = "Herdr status timed out; request a fresh status";
constexpr size_t kIDDigestBytes = 12;

bool knownState(std::string_view s) {
  return s == "idle" || s == "done" || s == "working" || s == "blocked";
}

}  // namespace

base::Result<std::vector<rawAgent>> Client::snapshot(Deadline deadline) const {
  if (auto ok = compatible(deadline); !ok) return base::Fail(ok.error());
  RunResult run = command(deadline, {"agent", "list"});
  if (!run.ok()) return base::Fail(kUnreadable);
  auto env = parseEnvelope(run.output, Want::Agents);
  if (!env || env->HasError || env->Type != "agent_list" || !env->Agents) {
    return base::Fail(kUnreadable);
  }
  if (env->Agents->size() > kMaxAgents) return base::Fail(kTooMany);
  return std::move(*env->Agents);
}

std::string Client::id(const rawAgent& raw) const {
  if (raw.Pane.empty() || raw.Terminal.empty() || raw.identity.Kind.empty() ||
      raw.identity.Value.empty()) {
    return "";
  }
  const std::string_view parts[] = {session_,          raw.Pane,           raw.Terminal,
                                    raw.Kind,          raw.identity.Kind,  raw.identity.Source,
                                    raw.identity.Value};
  std::string encoded = "[";
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) encoded += ',';
    json::AppendString(encoded, parts[i]);
  }
  encoded += ']';

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(encoded.data(), encoded.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 ||
      digest_len < kIDDigestBytes) {
    // Without a digest there is no stable identity to offer.
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "agent-";
  for (size_t i = 0; i < kIDDigestBytes; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Agent Client::publicAgent(const std::string& project, const rawAgent& raw) const {
  Agent a;
  a.status = knownState(raw.State) ? raw.State : "unknown";
  a.id = id(raw);
  a.name = safeLabel(raw.Name.empty() ? raw.AgentName : raw.Name);
  a.kind = safeLabel(raw.Kind);
  a.project = safeLabel(project);
  a.needs_attention = a.status == "blocked";
  return a;
}

bool matches(const Agent& agent, std::string_view target) {
  std::string_view t = base::TrimSpace(target);
  if (t.empty()) return false;
  if (t == agent.id) return true;
  if (!agent.name.empty() && base::EqualFold(agent.name, t)) return true;
  return !agent.project.empty() && base::EqualFold(agent.project, t);
}

base::Result<herdr::Status> Client::Status(Deadline caller, const std::string& query) const {
  const Deadline deadline = Within(caller, kStatusTimeout);
  auto raws = snapshot(deadline);
  if (!raws) return base::Fail(raws.error());
  herdr::Status status;
  status.observed_at = Now();
  std::unordered_map<std::string, std::string> projects;
  status.agents.reserve(raws->size());
  for (const rawAgent& raw : *raws) {
    auto it = projects.find(raw.CWD);
    if (it == projects.end()) it = projects.emplace(raw.CWD, project_(deadline, raw.CWD)).first;
    Agent a = publicAgent(it->second, raw);
    if (!query.empty() && !matches(a, query)) continue;
    status.agents.push_back(std::move(a));
  }
  if (Done(deadline)) return base::Fail(kStatusTimedOut);
  return status;
}

}  // namespace herdr
