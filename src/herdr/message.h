// Agent messaging: typing a text into one idle agent's prompt, and the
// Receipt that says only what was observed of it. Message resolves the
// recipient with the status's records and rule (status.h), checks it
// through a Client, and only then submits the text.
//
// Message takes no lock of its own. Two deliveries must never interleave,
// and the one rule that keeps them apart is the tool layer's: one
// dev_agent_message at a time in the whole process, refused rather than
// queued (mcp/agent_tool.h). A Client is made per call, so a lock of its own
// would guard nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "herdr/client.h"

namespace herdr {

constexpr auto kMessageTimeout = std::chrono::seconds(15);
constexpr size_t kMaxMessageBytes = 8000;

// What Message returns. Herdr either accepted the submission (delivery
// "submitted") or did not clearly say (delivery "unknown"); the recipient's
// acknowledgement and its work are never observed.
struct Receipt {
  std::string agent_id;
  std::string project;
  std::string delivery;         // "submitted" or "unknown"
  std::string acknowledgement;  // always "not_observed"
  std::string task_completion;  // always "unknown"
  std::string note;             // what the delivery means for the caller
};

// Submits `message` to the one idle agent of `client`'s session that
// `target` names, after the identity and state checks; at most 15 s. Fails
// with the message of the first check that fails, and then nothing was
// typed; a submission Herdr did not clearly accept gives delivery "unknown".
// Never cancelled: a half-done delivery is worse than a late one.
base::Result<Receipt> Message(const Client& client, Deadline deadline, const std::string& target,
                              const std::string& message);

// Compact JSON with the fields in declared order.
std::string EncodeReceipt(const Receipt& r);

// True when `text` holds a control character (U+0000 to U+001F, U+007F to
// U+009F) other than line feed and tab: a carriage return or an escape
// typed into a terminal could do more than the text says. Invalid UTF-8
// counts as U+FFFD and passes.
bool unsafeMessage(std::string_view text);

}  // namespace herdr
