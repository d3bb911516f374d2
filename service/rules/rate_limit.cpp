#include "rules/rate_limit.h"

#include <array>
#include <cmath>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace lumora::service {
namespace {
struct Bucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last;
};
struct Shard {
  std::mutex m;
  std::unordered_map<std::string, Bucket> buckets;
};
// Buckets that have refilled completely carry no state worth keeping; a shard
// drops them once it grows past this size, so memory stays bounded under a
// flood of distinct keys.
constexpr std::size_t PRUNE_AT = 20000;
}  // namespace

struct RateLimiter {
  double rate = 0, burst = 0;
  std::array<Shard, 16> shards;
};

void RateLimiterDeleter::operator()(RateLimiter* r) const { delete r; }

RateLimiterPtr make_rate_limiter(double rate, double burst) {
  RateLimiterPtr r(new RateLimiter);
  r->rate = rate;
  r->burst = burst < 1 ? 1 : burst;
  return r;
}

long rate_take(RateLimiter& r, const std::string& key, std::chrono::steady_clock::time_point now) {
  if (r.rate <= 0) return 0;
  Shard& sh = r.shards[std::hash<std::string>{}(key) % r.shards.size()];
  std::lock_guard lock(sh.m);
  auto refill = [&](Bucket& b) {
    const double dt = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(r.burst, b.tokens + dt * r.rate);
    b.last = now;
  };
  if (sh.buckets.size() >= PRUNE_AT) {
    for (auto it = sh.buckets.begin(); it != sh.buckets.end();) {
      refill(it->second);
      it = it->second.tokens >= r.burst ? sh.buckets.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = sh.buckets.try_emplace(key, Bucket{r.burst, now});
  Bucket& b = it->second;
  if (!fresh) refill(b);
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  return std::max(1L, static_cast<long>(std::ceil((1 - b.tokens) / r.rate)));
}

}  // namespace lumora::service
