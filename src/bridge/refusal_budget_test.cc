#include "bridge/refusal_budget.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

// A refusal spends only credit that is there; every message earns eight
// times its wire size (payload and the two-byte smallest header), and the
// credit never grows past its start.
TEST(RefusalBudgetTest, EarnsEightTimesTheWireAndSpendsWhatIsThere) {
  RefusalBudget b;
  EXPECT_EQ(b.credit(), RefusalBudget::kMaxCredit);
  b.Received(1024 * 1024);
  EXPECT_EQ(b.credit(), RefusalBudget::kMaxCredit);

  EXPECT_TRUE(b.Spend(RefusalBudget::kMaxCredit - 10));
  EXPECT_EQ(b.credit(), 10u);
  EXPECT_FALSE(b.Spend(11));
  EXPECT_EQ(b.credit(), 10u);  // a refused spend takes nothing
  EXPECT_TRUE(b.Spend(0));

  b.Received(1);  // a one-byte frame: three bytes on the wire
  EXPECT_EQ(b.credit(), 10u + 24u);
  EXPECT_TRUE(b.Spend(34));
  EXPECT_EQ(b.credit(), 0u);
  EXPECT_FALSE(b.Spend(1));
}

}  // namespace
}  // namespace bridge
