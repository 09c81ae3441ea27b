#include "bridge/refusal_budget.h"

#include <algorithm>

namespace bridge {

void RefusalBudget::Received(size_t payload_bytes) {
  // A message of up to 1 MiB earns at most 8 MiB: no overflow.
  size_t earned = (payload_bytes + kFrameOverhead) * kBytesPerWireByte;
  credit_ = std::min(kMaxCredit, credit_ + std::min(earned, kMaxCredit));
}

bool RefusalBudget::Spend(size_t log_bytes) {
  if (log_bytes > credit_) return false;
  credit_ -= log_bytes;
  return true;
}

}  // namespace bridge
