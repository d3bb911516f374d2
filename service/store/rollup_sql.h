// The kept statistics' table, over the database seam (db.h): reading buckets and
// runs for the dashboard, applying a batch's changes inside the writer's
// transaction, building the table from the runs, and checking it against
// them.
//
//   rollups(kind, grain, start_ms, a, b, runs, h)  primary key (kind, grain,
//     a, start_ms, b): one building's buckets are read in one stretch; an
//     index on (kind, start_ms) of the day buckets serves a range of days
//     over every building (month buckets are few; quarter hours are read one
//     building, or the campus, at a time).
//     h is the bucket's encoded RunSummary (rollup.h).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "result.h"
#include "store/rollup.h"
#include "store/db.h"

namespace lumora::service {

// The columns of measurements a RunRow is read from, in order; and the same
// list for a table from before latency under load and the signal were
// stored (NULL in their place), which a migration to the kept statistics
// reads.
extern const char* const RUN_ROW_COLUMNS;
extern const char* const RUN_ROW_COLUMNS_BEFORE_LOADED;

// A run row as read by a statement selecting RUN_ROW_COLUMNS first.
RunRow stored_run_row(const DbRow& row);

// Which buckets to read: one kind and grain starting in [from, to), of
// building (or access points of building) `a` when not null, and starting
// within [time_of_day_from, time_of_day_to) ms of their UTC day.
struct BucketRange {
  RollupKind kind;
  Grain grain;
  std::int64_t from, to;
  const std::string* a = nullptr;
  std::int64_t time_of_day_from = 0, time_of_day_to = ROLLUP_DAY_MS;
  // With a time of day: the UTC days (their starts) whose buckets may be
  // read. PostgreSQL then looks those buckets up by their starts, as its
  // table is not kept in key order and a scan of a building's quarter hours
  // would visit a page per bucket; SQLite's table is, and scans them.
  const std::vector<std::int64_t>* days = nullptr;
};
// Calls `visit` with each bucket in `r`; the blob is valid during the call
// only. Stops at visit's failure.
using BucketVisit = std::function<Status(const RollupKey& key, std::string_view blob)>;
Status read_rollups(DbConn& db, const BucketRange& r, const BucketVisit& visit);

// Runs received in [from, to), of `location` when not null, read as
// `columns` (RUN_ROW_COLUMNS or the list before latency under load).
Result<std::vector<RunRow>> read_runs(DbConn& db, std::int64_t from, std::int64_t to,
                                      const std::string* location, const char* columns = RUN_ROW_COLUMNS);

// Applies `d` inside the caller's open write transaction (db.h's DbWrite
// with kept_statistics_lock, so that instances sharing a database apply
// theirs one after the other). Its statements stay prepared on `db`.
Status write_rollups(DbConn& db, const RollupDelta& d);

// Replaces the table's contents with buckets counted from every run, a
// month of runs at a time, inside the caller's open transaction. The runs
// are read as `columns` (see RUN_ROW_COLUMNS).
Status rebuild_rollups(DbConn& db, const char* columns = RUN_ROW_COLUMNS);
// Counts the access points' year buckets again from their month buckets
// (each year the sum of its months' links), for a store kept before them.
Status rebuild_year_rollups(DbConn& db);

// Fails with the first bucket that differs from a count of the runs.
Status verify_rollups(DbConn& db);

}  // namespace lumora::service
