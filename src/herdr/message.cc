// Messaging one agent: the text is typed only after the recipient is
// resolved uniquely, is not the caller, and was read twice more as the same
// idle agent at its prompt.
#include "herdr/message.h"

#include <utility>

#include "base/utf8.h"
#include "herdr/status.h"
#include "json/value.h"

namespace herdr {
namespace {

constexpr const char* kBadArguments =
    "provide an exact agent ID, name or project and a nonempty message of at most 8000 bytes";
constexpr const char* kNoMatch =
    "no existing agent matches; request dev_agents_status and use an exact agent ID";
constexpr const char* kManyMatches =
    "more than one agent matches; request dev_agents_status and choose an exact agent ID";
constexpr const char* kNoIdentity =
    "Herdr did not provide a stable agent identity; request a fresh status";
constexpr const char* kSelf = "cannot message the calling agent; select another existing agent";
constexpr const char* kIdentityChanged =
    "agent identity changed; request a fresh status before sending";
constexpr const char* kNotIdle =
    "recipient is busy, blocked or unknown; inspect its Herdr state before sending";
constexpr const char* kNotForeground =
    "recipient is not verified in the foreground; bring it to its input prompt in Herdr";
constexpr const char* kChanged = "recipient changed before delivery; request a fresh status";
constexpr const char* kChecksTimedOut = "Herdr metadata check timed out; no message was sent";
constexpr const char* kRejected =
    "Herdr rejected the recipient before submission; inspect its current state";

constexpr const char* kSubmittedNote =
    "Herdr accepted the terminal submission. Agent acknowledgement and task completion have "
    "not been observed.";
constexpr const char* kUnknownNote =
    "Delivery could not be established. Do not resend automatically; inspect the recipient in "
    "Herdr first.";

// Exact, lower-case comparison: "Idle" or a state not listed here counts as not idle.
bool IdleOrDone(const RawAgent& a) { return a.State == "idle" || a.State == "done"; }
// An absent Ready counts as ready; only an explicit false refuses.
bool ReadyToType(const RawAgent& a) { return a.Ready.value_or(true) && !a.Launching; }

}  // namespace

std::string EncodeReceipt(const Receipt& r) {
  // Every field is text, written in declared order.
  const std::pair<const char*, const std::string*> fields[] = {
      {"agent_id", &r.agent_id},
      {"project", &r.project},
      {"delivery", &r.delivery},
      {"acknowledgement", &r.acknowledgement},
      {"task_completion", &r.task_completion},
      {"note", &r.note},
  };
  json::Writer w;
  w.BeginObject();
  // The pairs point into `r`, so no text is copied before it is written.
  for (const auto& [key, text] : fields) {
    w.Key(key);
    w.String(*text);
  }
  w.EndObject();
  return w.Take();
}

bool unsafeMessage(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    // Whole characters are judged, not bytes: U+20AC is E2 82 AC, and its 82 alone would look like
    // a C1 control.
    char32_t c = base::DecodeRune(text.substr(i), &size);
    if (base::IsControl(c) && c != U'\n' && c != U'\t') return true;
    i += size;
  }
  return false;
}

base::Result<Receipt> Message(const Client& client, Deadline caller_deadline,
                              const std::string& target, const std::string& message) {
  // One absolute moment shared by every step below, not a fresh 15 s for each.
  const Deadline deadline = Within(client.clock(), caller_deadline, kMessageTimeout);

  // Only the blank tests look at trimmed text; the message is later sent with its own blanks. Size
  // is in bytes, so 2700 characters of three bytes, 8100 in all, are too many.
  if (base::TrimSpace(target).empty() || base::TrimSpace(message).empty() ||
      message.size() > kMaxMessageBytes || unsafeMessage(message)) {
    return base::Fail(kBadArguments);
  }

  auto raws = client.snapshot(deadline);
  if (!raws) return base::Fail(raws.error());

  // Every record is weighed, so a target that names two agents is caught
  // rather than silently taking the first.
  size_t hits = 0;
  Agent candidate;
  const RawAgent* candidate_raw = nullptr;
  for (const RawAgent& raw : *raws) {
    Agent a = publicAgent(client.session(), client.project(deadline, raw.CWD), raw);
    if (matches(a, target)) {
      ++hits;
      candidate = std::move(a);
      // Points into `raws`, which must stay alive and unchanged until the end.
      candidate_raw = &raw;
    }
  }
  if (hits == 0) return base::Fail(kNoMatch);
  if (hits > 1) return base::Fail(kManyMatches);
  const RawAgent& raw = *candidate_raw;
  // Two empty ids would compare equal in the re-reads below and so confirm nothing.
  if (candidate.id.empty() || !ValidPane(raw.Pane)) return base::Fail(kNoIdentity);

  auto self = client.caller(deadline);
  if (!self) return base::Fail(self.error());
  // Any one match is enough: the client's own pane, the pane Herdr reports for the caller, or the
  // same terminal under another pane.
  if (raw.Pane == client.selfPane() || raw.Pane == self->pane || raw.Terminal == self->terminal) {
    return base::Fail(kSelf);
  }

  auto first = client.get(deadline, raw.Pane);
  if (!first) return base::Fail(first.error());
  // The directory counts too, because the project the target may have matched was derived from it.
  if (id(client.session(), *first) != candidate.id || first->CWD != raw.CWD) {
    return base::Fail(kIdentityChanged);
  }
  // Judged on this fresh read; the state in the list is not consulted.
  if (!IdleOrDone(*first) || !ReadyToType(*first)) return base::Fail(kNotIdle);
  if (!client.foreground(deadline, *first)) return base::Fail(kNotForeground);

  // The agent may have changed during the foreground check, so it is read again as the last
  // request before the text is sent.
  auto second = client.get(deadline, raw.Pane);
  if (!second) return base::Fail(second.error());
  if (id(client.session(), *second) != candidate.id || !IdleOrDone(*second) ||
      second->CWD != first->CWD || !ReadyToType(*second)) {
    return base::Fail(kChanged);
  }
  // The last point where nothing has been typed; a deadline reached exactly is already over.
  if (Done(client.clock(), deadline)) return base::Fail(kChecksTimedOut);

  PromptReply reply = client.send(deadline, raw.Pane, message);
  if (reply.outcome == PromptReply::Outcome::Refused) return base::Fail(kRejected);
  // After the send, only a refusal is an error. The receipt starts from "unknown" and is raised
  // only on proof.
  Receipt receipt{candidate.id, candidate.project, "unknown", "not_observed", "unknown",
                  kUnknownNote};
  // A reply that names another agent does not prove delivery to this one, so it stays "unknown".
  if (reply.outcome == PromptReply::Outcome::Prompted &&
      id(client.session(), reply.agent) == candidate.id) {
    receipt.delivery = "submitted";
    receipt.note = kSubmittedNote;
  }
  return receipt;
}

}  // namespace herdr
