// The daily upload budget: how many runs one client may store per UTC day.
// A flood from one address cannot skew the campus's statistics or fill the
// disk. Counted in memory, per service instance. Thread-safe.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace lumora::service {

struct UploadBudget;
struct UploadBudgetDeleter {
  void operator()(UploadBudget* b) const;
};
using UploadBudgetPtr = std::unique_ptr<UploadBudget, UploadBudgetDeleter>;

// per_day <= 0 turns the budget off.
UploadBudgetPtr make_upload_budget(long per_day);

// Takes one run of `key`'s budget for the UTC day of `now_ms` (milliseconds
// since the epoch). Returns 0 when allowed, otherwise the whole seconds until
// the budget renews at the next UTC midnight (for Retry-After).
long budget_take(UploadBudget& b, const std::string& key, std::int64_t now_ms);

}  // namespace lumora::service
