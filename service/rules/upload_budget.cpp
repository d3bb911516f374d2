#include "rules/upload_budget.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace lumora::service {
namespace {
constexpr std::int64_t DAY_MS = 24LL * 60 * 60 * 1000;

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

std::int64_t day_of(std::int64_t now_ms) { return now_ms >= 0 ? now_ms / DAY_MS : 0; }

// Forgets the eighth of a full shard that has used the least of its budget
// today: those below the eighth's run count, then as many at that count as
// it takes. A sweep per eighth of the shard keeps the cost per new client
// constant.
void forget_lightest(Shard& sh) {
  const std::size_t goal = std::max<std::size_t>(1, sh.runs.size() / 8);
  std::vector<long> counts;
  counts.reserve(sh.runs.size());
  for (const auto& [k, n] : sh.runs) counts.push_back(n);
  std::nth_element(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(goal - 1), counts.end());
  const long bar = counts[goal - 1];
  std::size_t gone = 0;
  for (auto it = sh.runs.begin(); it != sh.runs.end();)
    if (it->second < bar) {
      it = sh.runs.erase(it);
      ++gone;
    } else ++it;
  for (auto it = sh.runs.begin(); it != sh.runs.end() && gone < goal;)
    if (it->second == bar) {
      it = sh.runs.erase(it);
      ++gone;
    } else ++it;
}
}  // namespace

struct UploadBudget {
  long per_day = 0;
  std::size_t cap = BUDGET_CLIENTS_PER_SHARD;
  std::array<Shard, 16> shards;
};

void UploadBudgetDeleter::operator()(UploadBudget* b) const { delete b; }

UploadBudgetPtr make_upload_budget(long per_day, std::size_t clients_per_shard) {
  UploadBudgetPtr b(new UploadBudget);
  b->per_day = per_day;
  b->cap = std::max<std::size_t>(8, clients_per_shard);
  return b;
}

long budget_take(UploadBudget& b, const std::string& key, std::int64_t now_ms) {
  if (b.per_day <= 0) return 0;
  const std::uint64_t k = short_key(key);
  Shard& sh = b.shards[k % b.shards.size()];
  const std::int64_t day = day_of(now_ms);
  std::lock_guard lock(sh.m);
  if (sh.day != day) {
    sh.day = day;
    sh.runs.clear();
    sh.full_logged = false;
  }
  auto it = sh.runs.find(k);
  if (it == sh.runs.end()) {
    if (sh.runs.size() >= b.cap) {
      if (!sh.full_logged) {
        sh.full_logged = true;
        std::fputs(
            "lumora-server: upload budget: more clients today than the table holds; "
            "forgetting those that used the least of their budget\n",
            stderr);
      }
      forget_lightest(sh);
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

void budget_give_back(UploadBudget& b, const std::string& key, std::int64_t now_ms) {
  if (b.per_day <= 0) return;
  const std::uint64_t k = short_key(key);
  Shard& sh = b.shards[k % b.shards.size()];
  std::lock_guard lock(sh.m);
  if (sh.day != day_of(now_ms)) return;
  if (auto it = sh.runs.find(k); it != sh.runs.end() && it->second > 0) --it->second;
}

}  // namespace lumora::service
