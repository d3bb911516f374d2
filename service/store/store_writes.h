// The store's writes, once for both databases, inside the write
// transaction the store has begun on `c` (internal to the store).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/records.h"
#include "result.h"
#include "store/db.h"
#include "store/rollup.h"
#include "store/store_backends.h"

namespace lumora::service {

// Stores a run: true, or false when its upload id was stored before. With
// a BSSID and a voter key it also notes the upload for the vote rule.
Result<bool> write_run(DbConn& c, const Measurement& m);

// Why the client's vote breaks its rules, or none when it keeps them.
Result<std::optional<std::string>> check_vote(DbConn& c, const Vote& v, const VoteRules& rules);

// Applies a vote: the voter's vote for the BSSID replaced, the registry's
// state decided again from the live votes.
Status write_vote(DbConn& c, const Vote& v);

// Deletes at most `limit` rows of `table` older than `cutoff_ms`, taking
// the runs among them out of `removed`; how many rows went.
Result<std::size_t> prune_one(DbConn& c, PruneTable table, std::int64_t cutoff_ms, std::size_t limit,
                              RollupDelta& removed);

}  // namespace lumora::service
