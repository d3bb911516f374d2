// What the store's files share behind store.h (internal to the service): the
// batch loop, the prune loop and the run's columns.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/records.h"
#include "run_members.h"
#include "result.h"
#include "store/rollup.h"
#include "store/schema.h"
#include "store/store.h"

namespace lumora::service {

// What writing a batch needs, inside the transaction the store has begun:
// a run stored (true, or false when its upload id was stored before), the
// check of a client's vote against its rules (why it is refused, or none)
// and a vote applied to the registry.
struct BatchWriter {
  std::function<lumora::Result<bool>(const Measurement&)> run;
  std::function<lumora::Result<std::optional<std::string>>(const Vote&, const VoteRules&)> check_vote;
  std::function<lumora::Status(const Vote&)> vote;
};

// Writes the members of `batch` in order through `w`, counting each run
// stored into `counted`. A client's vote that breaks its rules is not
// written; why goes to (*refused)[i] when `refused` is given (one entry per
// member). Stops at the first failure, which the caller rolls back.
lumora::Status write_batch(const BatchWriter& w, const std::vector<Write>& batch,
                           std::vector<std::optional<std::string>>* refused, RollupDelta& counted);

// The tables housekeeping prunes, in the order it prunes them, each with the
// statement that deletes its expired rows ("prune_" and the table's name).
enum class PruneTable { Uploads, Measurements, Votes, VoteCaps };
inline constexpr std::array<PruneTable, 4> PRUNE_TABLES = {PruneTable::Uploads, PruneTable::Measurements,
                                                           PruneTable::Votes, PruneTable::VoteCaps};
// Deletes at most `limit` rows of `table` older than `cutoff_ms`, taking the
// runs among them out of `removed`; how many rows went.
using PruneOne = std::function<lumora::Result<std::size_t>(PruneTable table, std::int64_t cutoff_ms,
                                                           std::size_t limit, RollupDelta& removed)>;
// Prunes every table whose age in `h` is set, through `one`, inside the
// transaction the store has begun. Stops at the first failure.
lumora::Result<Pruned> prune_tables(const Housekeeping& h, std::int64_t now_ms, std::size_t limit,
                                    RollupDelta& removed, const PruneOne& one);

// One column's value as a store binds it: NULL, an integer, a double or
// text (a view into the record it came from).
using ColumnValue = std::variant<std::monostate, std::int64_t, double, std::string_view>;

// The columns of measurements a run is stored in: received_at, upload_id,
// then each member's column in wire order (run_members.h), then client_tag;
// and a run's
// values for them in that order. Both stores insert runs through these.
inline constexpr std::size_t MEASUREMENT_COLUMN_COUNT = 3 + RUN_MEMBER_COUNT;
std::string measurement_columns();
std::array<ColumnValue, MEASUREMENT_COLUMN_COUNT> measurement_values(const Measurement& m);

// Inserts one run, its values bound to ?1..?N in the order of
// measurement_columns(); a run whose upload id is stored already is skipped.
std::string insert_measurement_sql();

}  // namespace lumora::service
