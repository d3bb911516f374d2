// The daily upload budget: how many runs one client may store per UTC day.
// A flood from one address cannot skew the campus's statistics or fill the
// disk. Counted in memory, per service instance. Thread-safe.
//
// The table never stops counting: when a shard of it is full, the clients
// that have used the least of their budget today are forgotten (the eighth
// of the shard with the fewest runs) to make room, so a client near its
// ceiling stays counted and every new client is counted too. A forgotten
// client starts the day afresh.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumora::service {

struct UploadBudget;
struct UploadBudgetDeleter {
  void operator()(UploadBudget* b) const;
};
using UploadBudgetPtr = std::unique_ptr<UploadBudget, UploadBudgetDeleter>;

// Clients one of the table's 16 shards holds by default: a key is 8 bytes
// of the voter key's hash, so the whole table stays within a few MiB.
inline constexpr std::size_t BUDGET_CLIENTS_PER_SHARD = 16384;

// per_day <= 0 turns the budget off. `clients_per_shard` (at least 8) bounds
// the table's memory.
UploadBudgetPtr make_upload_budget(long per_day, std::size_t clients_per_shard = BUDGET_CLIENTS_PER_SHARD);

// Takes one run of `key`'s budget for the UTC day of `now_ms` (milliseconds
// since the epoch). Returns 0 when allowed, otherwise the whole seconds until
// the budget renews at the next UTC midnight (for Retry-After).
long budget_take(UploadBudget& b, const std::string& key, std::int64_t now_ms);

// Gives back the run budget_take granted `key` at `now_ms` (same day), for
// a write that was not queued or not stored. Does nothing once the day has
// turned or the client has been forgotten.
void budget_give_back(UploadBudget& b, const std::string& key, std::int64_t now_ms);

}  // namespace lumora::service
