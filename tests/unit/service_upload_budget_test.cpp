// The daily upload budget per client.
#include <gtest/gtest.h>

#include "rules/upload_budget.h"

namespace lumora::service {
namespace {

TEST(UploadBudget, PerClientPerUtcDayThenRetryAfterMidnight) {
  auto b = make_upload_budget(3);
  const std::int64_t day = 24LL * 3600 * 1000, noon = 20000 * day + day / 2;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budget_take(*b, "aaaa", noon), 0) << i;
  EXPECT_EQ(budget_take(*b, "aaaa", noon), 12 * 3600);    // until midnight UTC
  EXPECT_EQ(budget_take(*b, "bbbb", noon), 0);            // other clients are not affected
  EXPECT_EQ(budget_take(*b, "aaaa", noon + day / 2), 0);  // a new day
  auto off = make_upload_budget(0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(budget_take(*off, "aaaa", noon), 0);
}

}  // namespace
}  // namespace lumora::service
