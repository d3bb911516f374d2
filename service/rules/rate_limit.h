// Per-client token buckets: each client key may make `rate` requests per
// second on average with bursts of up to `burst`. Thread-safe.
#pragma once
#include <chrono>
#include <memory>
#include <string>

namespace lumora::service {

struct RateLimiter;
struct RateLimiterDeleter {
  void operator()(RateLimiter* r) const;
};
using RateLimiterPtr = std::unique_ptr<RateLimiter, RateLimiterDeleter>;

// rate <= 0 turns limiting off.
RateLimiterPtr make_rate_limiter(double rate, double burst);

// Takes one token for `key` at time `now`. Returns 0 when allowed, otherwise
// the whole seconds to wait (for Retry-After).
long rate_take(RateLimiter& r, const std::string& key, std::chrono::steady_clock::time_point now);

}  // namespace lumora::service
