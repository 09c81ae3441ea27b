/*
 * Builds the public view of a session's agents and writes it as JSON. Status takes a snapshot
 * through the Client, has the project of each distinct directory named once, turns raw records
 * into Agents with publicAgent and keeps those that matches accepts. One deadline covers the whole
 * call, and a stop is looked for after the snapshot and again for each agent before its label is
 * used. The IDs are digests of the identifying fields, so they can be recomputed from the same
 * record without being stored.
 */
#include "herdr/status.h"

#include <openssl/evp.h>

#include <unordered_map>

#include "base/utf8.h"
#include "herdr/label.h"
#include "json/value.h"

namespace herdr {
namespace {

constexpr const char* kStatusTimedOut = "Herdr status timed out; request a fresh status";
// A cancelled call writes no response, so no one reads this.
constexpr const char* kStatusCancelled = "Herdr status cancelled";
// Twelve bytes become the 24 hex digits of an ID.
constexpr size_t kIDDigestBytes = 12;

// The comparison is case-sensitive, so Idle is not a known state and publicAgent reports it as
// unknown.
bool KnownState(std::string_view s) {
  return s == "idle" || s == "done" || s == "working" || s == "blocked";
}

void WriteAgent(json::Writer& w, const Agent& a) {
  w.BeginObject();
  w.Key("id");
  w.String(a.id);
  if (!a.name.empty()) {
    w.Key("name");
    w.String(a.name);
  }
  w.Key("kind");
  w.String(a.kind);
  w.Key("project");
  w.String(a.project);
  w.Key("status");
  w.String(a.status);
  w.Key("needs_attention");
  w.Bool(a.needs_attention);
  w.EndObject();
}

}  // namespace

std::string id(std::string_view session, const RawAgent& raw) {
  // raw.Kind and Identity.Source are not required: they may be empty and still enter the hash.
  if (raw.Pane.empty() || raw.Terminal.empty() || raw.Identity.Kind.empty() ||
      raw.Identity.Value.empty()) {
    return "";
  }
  const std::string_view parts[] = {session,           raw.Pane,           raw.Terminal,
                                    raw.Kind,          raw.Identity.Kind,  raw.Identity.Source,
                                    raw.Identity.Value};
  // Quoting keeps the field boundaries in the hashed text: "a","bc" and "ab","c" stay different,
  // where plain joining would merge them. Reordering the parts or escaping them differently would
  // change existing IDs.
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

Agent publicAgent(std::string_view session, const std::string& project, const RawAgent& raw) {
  Agent a;
  a.status = KnownState(raw.State) ? raw.State : "unknown";
  a.id = id(session, raw);
  // The fallback looks at the raw name, before safeLabel. A name that safeLabel turns into nothing
  // therefore leaves the agent unnamed, even when AgentName would pass.
  a.name = safeLabel(raw.Name.empty() ? raw.AgentName : raw.Name);
  a.kind = safeLabel(raw.Kind);
  a.project = safeLabel(project);
  a.needs_attention = a.status == "blocked";
  return a;
}

bool matches(const Agent& agent, std::string_view target) {
  std::string_view t = base::TrimSpace(target);
  // Without this a blank target would equal the empty ID of an agent that has no stable identity.
  if (t.empty()) return false;
  if (t == agent.id) return true;
  if (!agent.name.empty() && base::EqualFold(agent.name, t)) return true;
  return !agent.project.empty() && base::EqualFold(agent.project, t);
}

base::Result<StatusReport> Status(const Client& client, Deadline caller, const std::string& query,
                                  std::stop_token stop) {
  const Deadline deadline = Within(client.clock(), caller, kStatusTimeout);
  // A stopped run fails like any other; the token tells the two apart.
  auto raws = client.snapshot(deadline, stop);
  if (stop.stop_requested()) return base::Fail(kStatusCancelled);
  if (!raws) return base::Fail(raws.error());
  StatusReport status;
  // Read between the snapshot and the project lookups, so it dates the list and does not drift
  // with slow lookups.
  status.observed_at = base::WallNow();
  std::unordered_map<std::string, std::string> projects;
  status.agents.reserve(raws->size());
  for (const RawAgent& raw : *raws) {
    auto it = projects.find(raw.CWD);
    if (it == projects.end()) {
      it = projects.emplace(raw.CWD, client.project(deadline, raw.CWD, stop)).first;
    }
    // A stopped lookup may have returned a cut-short label, so this comes before the label is
    // used.
    if (stop.stop_requested()) return base::Fail(kStatusCancelled);
    Agent a = publicAgent(client.session(), it->second, raw);
    // The untrimmed query is tested here: "" lists all agents, while "   " goes to matches and
    // finds none.
    if (!query.empty() && !matches(a, query)) continue;
    status.agents.push_back(std::move(a));
  }
  // A lookup returns a label and no error, so a deadline that passes during naming shows up here,
  // and the finished part of the list is dropped.
  if (Done(client.clock(), deadline)) return base::Fail(kStatusTimedOut);
  return status;
}

std::string EncodeAgent(const Agent& a) {
  json::Writer w;
  WriteAgent(w, a);
  return w.Take();
}

base::Result<std::string> EncodeStatus(const StatusReport& s) {
  auto observed = base::FormatRFC3339(s.observed_at);
  if (!observed) {
    // The words Go's JSON encoder wraps a time it cannot write in.
    return base::Fail(base::Error::Wrap(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: " +
            observed.error().message(),
        observed.error()));
  }
  json::Writer w;
  w.BeginObject();
  w.Key("observed_at");
  w.String(*observed);
  w.Key("agents");
  w.BeginArray();
  for (const Agent& a : s.agents) WriteAgent(w, a);
  w.EndArray();
  w.Key("note");
  w.String(s.note);
  w.EndObject();
  return w.Take();
}

}  // namespace herdr
