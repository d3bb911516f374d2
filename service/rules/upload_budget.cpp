#include "rules/upload_budget.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace lumora::service {
namespace {
constexpr std::int64_t DAY_MS = 24LL * 60 * 60 * 1000;
// Clients tracked per shard at most. A key is 8 bytes of the voter key's
// hash, so the whole table stays within a few MiB; past the cap, a new
// client goes uncounted (the rate limit still holds it) rather than pushing
// a counted one out.
constexpr std::size_t SHARD_CAP = 16384;

struct Shard {
  std::mutex m;
  std::int64_t day = -1;
  std::unordered_map<std::uint64_t, long> runs;
  bool full_logged = false;
};

std::uint64_t short_key(const std::string& key) {
  // The voter key is a hex HMAC: its first 16 digits are already uniform.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < key.size() && i < 16; ++i) {
    const char c = key[i];
    const unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                       : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                                              : unsigned(c) & 15u;
    v = (v << 4) | d;
  }
  return v;
}
}  // namespace

struct UploadBudget {
  long per_day = 0;
  std::array<Shard, 16> shards;
};

void UploadBudgetDeleter::operator()(UploadBudget* b) const { delete b; }

UploadBudgetPtr make_upload_budget(long per_day) {
  UploadBudgetPtr b(new UploadBudget);
  b->per_day = per_day;
  return b;
}

long budget_take(UploadBudget& b, const std::string& key, std::int64_t now_ms) {
  if (b.per_day <= 0) return 0;
  const std::uint64_t k = short_key(key);
  Shard& sh = b.shards[k % b.shards.size()];
  const std::int64_t day = now_ms >= 0 ? now_ms / DAY_MS : 0;
  std::lock_guard lock(sh.m);
  if (sh.day != day) {
    sh.day = day;
    sh.runs.clear();
    sh.full_logged = false;
  }
  auto it = sh.runs.find(k);
  if (it == sh.runs.end()) {
    if (sh.runs.size() >= SHARD_CAP) {
      if (!sh.full_logged) {
        sh.full_logged = true;
        std::fputs(
            "lumora-server: upload budget: too many clients today to count them all; "
            "new ones go uncounted until midnight UTC\n",
            stderr);
      }
      return 0;
    }
    it = sh.runs.emplace(k, 0).first;
  }
  if (it->second >= b.per_day) {
    const std::int64_t left_ms = (day + 1) * DAY_MS - now_ms;
    return static_cast<long>((left_ms + 999) / 1000);
  }
  ++it->second;
  return 0;
}

}  // namespace lumora::service
