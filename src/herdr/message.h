// Agent messaging: typing a text into one idle agent's prompt, and the
// Receipt that says only what was observed of it. The Client's Message runs
// the checks and the submission (client.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace herdr {

constexpr auto kMessageTimeout = std::chrono::seconds(15);
constexpr size_t kMaxMessageBytes = 8000;

// What Client::Message returns. Herdr either accepted the submission
// (delivery "submitted") or did not clearly say (delivery "unknown"); the
// recipient's acknowledgement and its work are never observed.
struct Receipt {
  std::string agent_id;
  std::string project;
  std::string delivery;         // "submitted" or "unknown"
  std::string acknowledgement;  // always "not_observed"
  std::string task_completion;  // always "unknown"
  std::string note;             // what the delivery means for the caller
};

// Compact JSON with the fields in declared order.
std::string EncodeReceipt(const Receipt& r);

// True when `text` holds a control character (U+0000 to U+001F, U+007F to
// U+009F) other than line feed and tab: a carriage return or an escape
// typed into a terminal could do more than the text says. Invalid UTF-8
// counts as U+FFFD and passes.
bool unsafeMessage(std::string_view text);

}  // namespace herdr
