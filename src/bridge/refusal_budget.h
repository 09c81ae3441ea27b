// What the endpoint may make the bridge write to its log through messages
// the policy refuses. Every refusal is answered and, with --debug or --audit,
// logged: a one-byte frame that is not JSON costs three bytes on the wire and
// over a hundred in the log. The budget ties the one to the other: each
// message from the endpoint earns eight times its wire size, and a refusal's
// log lines spend it. A burst of 16 KiB is allowed on top, and unused credit
// never grows past that, so over a whole run the refusals' lines stay within
// 8 times what the endpoint sent, plus 16 KiB.
//
// A refusal that the credit does not cover is not answered or logged: the
// session ends there (close 1008), and the reconnect delay applies. Nothing
// is dropped from the log of a session that goes on, and forwarded messages
// never spend credit: their lines are bounded by their own size already.
#pragma once

#include <cstddef>

namespace bridge {

class RefusalBudget {
 public:
  // Credit earned per byte on the wire.
  static constexpr size_t kBytesPerWireByte = 8;
  // The credit at start, and the most ever held.
  static constexpr size_t kMaxCredit = 16 * 1024;
  // The smallest frame header: what a message costs the endpoint beyond its
  // payload.
  static constexpr size_t kFrameOverhead = 2;

  // Notes one data message of `payload_bytes` read from the endpoint.
  void Received(size_t payload_bytes);

  // Spends `log_bytes` on the lines of one refusal. False, spending nothing,
  // when the credit held does not cover them.
  bool Spend(size_t log_bytes);

  size_t credit() const { return credit_; }

 private:
  size_t credit_ = kMaxCredit;
};

}  // namespace bridge
