// The daily upload budget per client.
#include <gtest/gtest.h>

#include <cstdio>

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

// A voter-key-shaped key whose table shard is the first (its 16th hex digit
// picks the shard), so a test can fill one shard.
std::string key_in_first_shard(unsigned i) {
  char k[17];
  std::snprintf(k, sizeof k, "%015x0", i);
  return k;
}

// A full shard forgets the clients that used least of their budget, never
// the heavy ones, and goes on counting new ones: nobody slips through
// uncounted, however many clients a day brings.
TEST(UploadBudget, AFullShardForgetsTheLightestAndKeepsCounting) {
  const std::int64_t noon = 20000LL * 24 * 3600 * 1000 + 12LL * 3600 * 1000;
  auto b = make_upload_budget(10, 64);
  const std::string heavy = key_in_first_shard(1'000'000), busy = key_in_first_shard(1'000'001);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(budget_take(*b, heavy, noon), 0) << i;  // one run left
  for (int i = 0; i < 5; ++i) ASSERT_EQ(budget_take(*b, busy, noon), 0) << i;
  // Ten shards' worth of new clients, two runs each.
  for (unsigned i = 0; i < 640; ++i)
    for (int run = 0; run < 2; ++run) ASSERT_EQ(budget_take(*b, key_in_first_shard(i), noon), 0) << i;
  EXPECT_EQ(budget_take(*b, heavy, noon), 0);  // still counted: its last run...
  EXPECT_GT(budget_take(*b, heavy, noon), 0);  // ...and no more
  for (int i = 0; i < 5; ++i) ASSERT_EQ(budget_take(*b, busy, noon), 0) << i;
  EXPECT_GT(budget_take(*b, busy, noon), 0);
  // A client that arrives when the shard is full is counted to its ceiling.
  const std::string late = key_in_first_shard(2'000'000);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(budget_take(*b, late, noon), 0) << i;
  EXPECT_GT(budget_take(*b, late, noon), 0);
}

// A run given back (its write not queued, or not stored) can be taken
// again the same day; the day's turn clears everything anyway.
TEST(UploadBudget, ARunGivenBackCanBeTakenAgain) {
  const std::int64_t day = 24LL * 3600 * 1000, noon = 20000 * day + day / 2;
  auto b = make_upload_budget(2);
  ASSERT_EQ(budget_take(*b, "aaaa", noon), 0);
  ASSERT_EQ(budget_take(*b, "aaaa", noon), 0);
  ASSERT_GT(budget_take(*b, "aaaa", noon), 0);
  budget_give_back(*b, "aaaa", noon);
  EXPECT_EQ(budget_take(*b, "aaaa", noon), 0);
  EXPECT_GT(budget_take(*b, "aaaa", noon), 0);
  budget_give_back(*b, "bbbb", noon);  // never counted: nothing to give back
  EXPECT_EQ(budget_take(*b, "bbbb", noon), 0);
  EXPECT_EQ(budget_take(*b, "bbbb", noon), 0);
  EXPECT_GT(budget_take(*b, "bbbb", noon), 0);
  budget_give_back(*b, "aaaa", noon - day);  // yesterday's run: not today's
  EXPECT_GT(budget_take(*b, "aaaa", noon), 0);
}

}  // namespace
}  // namespace lumora::service
