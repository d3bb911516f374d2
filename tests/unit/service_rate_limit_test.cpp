// The per-client token bucket.
#include <gtest/gtest.h>

#include "rules/rate_limit.h"

namespace lumora::service {
namespace {

TEST(RateLimit, BurstThenRetryAfterPerKey) {
  auto r = make_rate_limiter(2, 3);
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rate_take(*r, "a", t0), 0) << i;
  EXPECT_EQ(rate_take(*r, "a", t0), 1);  // empty: one token takes 0.5 s, rounded up
  EXPECT_EQ(rate_take(*r, "b", t0), 0);  // other clients are not affected
  EXPECT_EQ(rate_take(*r, "a", t0 + std::chrono::milliseconds(500)), 0);
  EXPECT_EQ(rate_take(*r, "a", t0 + std::chrono::milliseconds(500)), 1);
  auto off = make_rate_limiter(0, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rate_take(*off, "a", t0), 0);
  auto slow = make_rate_limiter(0.1, 1);
  EXPECT_EQ(rate_take(*slow, "x", t0), 0);
  EXPECT_EQ(rate_take(*slow, "x", t0), 10);
}

}  // namespace
}  // namespace lumora::service
