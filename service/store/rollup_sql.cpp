// The kept statistics' table over the database seam (see rollup_sql.h),
// written once for both databases.
#include "store/rollup_sql.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "store/schema.h"

namespace lumora::service {

namespace {
// run_row_columns(v) as text fixed at compile time, so that statements built
// while the program starts can use it.
constexpr std::size_t append_run_row_columns(int schema_version, char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view t) {
    for (char c : t) {
      if (out) out[n] = c;
      ++n;
    }
  };
  put("received_at");
  for (const RunMember& r : RUN_MEMBERS) {
    if (!read_by_statistics(r)) continue;
    put(", ");
    put(r.since > schema_version ? std::string_view("NULL") : r.column);
  }
  put(schema_version < CLIENT_TAG_SINCE ? ", NULL" : ", client_tag");
  return n;
}
template <int V>
constexpr auto run_row_columns_text() {
  std::array<char, append_run_row_columns(V, nullptr) + 1> out{};
  append_run_row_columns(V, out.data());
  return out;
}
constexpr auto COLUMNS_NOW = run_row_columns_text<SCHEMA_VERSION>();
constexpr auto COLUMNS_BEFORE_LOADED = run_row_columns_text<7>();
}  // namespace

const char* const RUN_ROW_COLUMNS = COLUMNS_NOW.data();
const char* const RUN_ROW_COLUMNS_BEFORE_LOADED = COLUMNS_BEFORE_LOADED.data();

RunRow stored_run_row(const DbRow& row) {
  return run_row_from(
      db_int(row[0]), [&row](int i) { return db_opt_real(row[static_cast<std::size_t>(i)]); },
      [&row](int i) { return db_opt_text(row[static_cast<std::size_t>(i)]); });
}

namespace {

Failure failure(const Failure& f, const char* what) {
  return fail(std::string("kept statistics, ") + what + ": " + f.reason);
}

std::vector<SqlParam> key_params(const RollupKey& k) {
  return {std::int64_t{k.kind}, std::int64_t{k.grain}, k.start_ms, k.a, k.b};
}

// The WHERE clause of a BucketRange and its parameters, numbered from 1.
// Kind and grain are written out, so that the planner sees when the index
// on time (of day and month buckets only) applies.
struct Where {
  std::string sql;
  std::vector<SqlParam> params;
};
Where bucket_where(const BucketRange& r, SqlDialect dialect) {
  Where w;
  auto p = [&](SqlParam v) {
    w.params.push_back(std::move(v));
    return "?" + std::to_string(w.params.size());
  };
  w.sql = " WHERE kind = " + std::to_string(static_cast<int>(r.kind)) +
          " AND grain = " + std::to_string(static_cast<int>(r.grain));
  w.sql += " AND start_ms >= " + p(r.from);
  w.sql += " AND start_ms < " + p(r.to);
  if (r.a) w.sql += " AND a = " + p(*r.a);
  if (r.time_of_day_from > 0 || r.time_of_day_to < ROLLUP_DAY_MS) {
    if (dialect == SqlDialect::Postgres && r.days) {
      // Every quarter-hour start of those days within the time of day.
      std::string list = "{";
      for (std::int64_t day : *r.days)
        for (std::int64_t t = r.time_of_day_from; t < r.time_of_day_to; t += QUARTER_MS) {
          if (list.size() > 1) list += ',';
          list += std::to_string(day + t);
        }
      // Written out, not bound: a constant the planner reads as the index
      // lookups to make (bound as text, it is converted for every row).
      w.sql += " AND start_ms = ANY(CAST('";
      w.sql += list;
      w.sql += "}' AS BIGINT[]))";
    } else {
      w.sql += " AND start_ms % 86400000 >= " + p(r.time_of_day_from);
      w.sql += " AND start_ms % 86400000 < " + p(r.time_of_day_to);
    }
  }
  return w;
}

// Buckets known to be new (a rebuild's month: every bucket of a month lies
// within it), inserted without reading first, many rows per statement.
Status insert_new(DbConn& db, const RollupDelta& d) {
  constexpr std::size_t ROWS_PER_STATEMENT = 100;  // 700 parameters, within SQLite's oldest limit
  std::vector<SqlParam> params;
  std::string sql;
  auto flush = [&]() -> Status {
    if (params.empty()) return Done{};
    auto r = db_run(db, "INSERT INTO rollups (kind, grain, start_ms, a, b, runs, h) VALUES " + sql, params);
    params.clear();
    sql.clear();
    if (!r) return failure(r.failure(), "insert buckets");
    return Done{};
  };
  for (const auto& [k, sum] : d) {
    if (sum.runs == 0) continue;
    sql += sql.empty() ? "(" : ", (";
    for (std::size_t i = 1; i <= 7; ++i) {
      sql += '?';
      sql += std::to_string(params.size() + i);
      sql += i < 7 ? ", " : ")";
    }
    for (auto& p : key_params(k)) params.push_back(std::move(p));
    params.emplace_back(sum.runs);
    params.emplace_back(SqlBlob{encode_summary(sum)});
    if (params.size() >= 7 * ROWS_PER_STATEMENT)
      if (auto st = flush(); !st) return st;
  }
  return flush();
}

}  // namespace

namespace {

Status read_where(DbConn& db, const BucketRange& br, const BucketVisit& visit) {
  const Where w = bucket_where(br, db.ops->dialect);
  RollupKey key{static_cast<int>(br.kind), static_cast<int>(br.grain), 0, {}, {}};
  Status visited = Done{};
  auto r = db_run(db, "SELECT start_ms, a, b, h FROM rollups" + w.sql, w.params, [&](const DbRow& row) {
    key.start_ms = db_int(row[0]);
    key.a.assign(db_text(row[1]));
    key.b.assign(db_text(row[2]));
    visited = visit(key, db_text(row[3]));
    return visited;
  });
  if (!visited) return visited;
  if (!r) return failure(r.failure(), "read buckets");
  return Done{};
}

// Above this many locations a range is read in one pass over time instead.
constexpr std::size_t MAX_LOCATION_SEEKS = 4000;

// The locations that have buckets of `br`'s kind and grain, found one
// after the other along the key (a seek each, not a scan of the buckets).
// Empty when there are more than MAX_LOCATION_SEEKS.
Result<std::vector<std::string>> locations_in(DbConn& db, const BucketRange& br) {
  const std::string of = "FROM rollups WHERE kind = " + std::to_string(static_cast<int>(br.kind)) +
                         " AND grain = " + std::to_string(static_cast<int>(br.grain));
  std::vector<std::string> out;
  auto r = db_run(db,
                  "WITH RECURSIVE l(a) AS (SELECT MIN(a) " + of + " UNION ALL SELECT (SELECT MIN(a) " + of +
                      " AND a > l.a) FROM l WHERE l.a IS NOT NULL) SELECT a FROM l WHERE a IS NOT NULL LIMIT ?1",
                  {static_cast<std::int64_t>(MAX_LOCATION_SEEKS + 1)}, [&](const DbRow& row) -> Status {
                    out.emplace_back(db_text(row[0]));
                    return Done{};
                  });
  if (!r) return failure(r.failure(), "read locations");
  if (out.size() > MAX_LOCATION_SEEKS) out.clear();
  return out;
}

}  // namespace

Status read_rollups(DbConn& db, const BucketRange& br, const BucketVisit& visit) {
  // SQLite keeps the table in key order (kind, grain, a, start_ms, b): one
  // location's buckets of a time range lie together, while a range over
  // every location through the index on time fetches each bucket from a
  // page of its own. So a range over the access points of every location is
  // read location by location.
  const bool by_location = db.ops->dialect == SqlDialect::Sqlite && !br.a &&
                           br.kind == RollupKind::access_point && br.from < br.to;
  if (!by_location) return read_where(db, br, visit);
  auto locations = locations_in(db, br);
  if (!locations) return locations.failure();
  if (locations->empty()) return read_where(db, br, visit);
  for (const std::string& a : *locations) {
    BucketRange one = br;
    one.a = &a;
    if (auto st = read_where(db, one, visit); !st) return st;
  }
  return Done{};
}

Result<std::vector<RunRow>> read_runs(DbConn& db, std::int64_t from, std::int64_t to,
                                      const std::string* location, const char* columns) {
  std::vector<SqlParam> params = {from, to};
  if (location) params.emplace_back(*location);
  std::vector<RunRow> out;
  auto r = db_run(db,
                  std::string("SELECT ") + columns +
                      " FROM measurements WHERE received_at >= ?1 AND received_at < ?2" +
                      (location ? " AND location = ?3" : ""),
                  params, [&](const DbRow& row) -> Status {
                    out.push_back(stored_run_row(row));
                    return Done{};
                  });
  if (!r) return failure(r.failure(), "read runs");
  return out;
}

Status write_rollups(DbConn& db, const RollupDelta& d) {
  if (d.empty()) return Done{};
  // The grain is written out (bound, it would make SQLite plan the
  // statement again on every new value, since the index on day buckets
  // names the grain); ?2 stays unused, bound with the key.
  auto keyed = [](const char* head, int grain) {
    return std::string(head) + " WHERE kind = ?1 AND grain = " + std::to_string(grain) +
           " AND start_ms = ?3 AND a = ?4 AND b = ?5";
  };
  RollupIo io;
  io.get = [&](const RollupKey& k) -> Result<std::optional<std::string>> {
    if (k.grain < 0 || k.grain >= GRAIN_COUNT) return fail("kept statistics: a bucket of no known grain");
    std::optional<std::string> blob;
    auto r = db_run_kept(db, keyed("SELECT h FROM rollups", k.grain), key_params(k), [&](const DbRow& row) {
      blob.emplace(db_text(row[0]));
      return Status(Done{});
    });
    if (!r) return failure(r.failure(), "read bucket");
    return blob;
  };
  io.put = [&](const RollupKey& k, std::int64_t runs, const std::string& blob) -> Status {
    auto params = key_params(k);
    Result<std::int64_t> r = std::int64_t{0};
    if (runs == 0) {
      if (k.grain < 0 || k.grain >= GRAIN_COUNT) return fail("kept statistics: a bucket of no known grain");
      r = db_run_kept(db, keyed("DELETE FROM rollups", k.grain), params);
    } else {
      params.emplace_back(runs);
      params.emplace_back(SqlBlob{blob});
      // An update in place: the key, and so the index on time, stays as it is.
      r = db_run_kept(db,
                      "INSERT INTO rollups (kind, grain, start_ms, a, b, runs, h) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (kind, grain, a, start_ms, b) "
                      "DO UPDATE SET runs = excluded.runs, h = excluded.h",
                      params);
    }
    if (!r) return failure(r.failure(), "write bucket");
    return Done{};
  };
  return apply_delta(d, io);
}

Status rebuild_rollups(DbConn& db, const char* columns) {
  if (auto cleared = db_run(db, "DELETE FROM rollups"); !cleared)
    return failure(cleared.failure(), "empty table");
  std::optional<std::pair<std::int64_t, std::int64_t>> span;
  auto r = db_run(db, "SELECT MIN(received_at), MAX(received_at) FROM measurements", {},
                  [&](const DbRow& row) -> Status {
                    if (!db_null(row[0])) span.emplace(db_int(row[0]), db_int(row[1]));
                    return Done{};
                  });
  if (!r) return failure(r.failure(), "range of runs");
  if (!span) return Done{};
  // A month of runs at a time, from the oldest run's month; the years,
  // which span months, from the months after.
  for (std::int64_t m = month_start(span->first); m <= span->second; m = next_month(m)) {
    auto runs = read_runs(db, m, next_month(m), nullptr, columns);
    if (!runs) return runs.failure();
    RollupDelta d;
    for (const auto& run : *runs) add_run(d, run, +1);
    std::erase_if(d, [](const auto& entry) { return entry.first.grain == static_cast<int>(Grain::year); });
    if (auto st = insert_new(db, d); !st) return st;
  }
  return rebuild_year_rollups(db);
}

Status rebuild_year_rollups(DbConn& db) {
  const std::string ap = std::to_string(static_cast<int>(RollupKind::access_point));
  if (auto cleared = db_run(db, "DELETE FROM rollups WHERE kind = " + ap +
                                    " AND grain = " + std::to_string(static_cast<int>(Grain::year)));
      !cleared)
    return failure(cleared.failure(), "empty the years");
  RollupDelta years;
  Status merged = Done{};
  auto r = db_run(db,
                  "SELECT start_ms, a, b, h FROM rollups WHERE kind = " + ap +
                      " AND grain = " + std::to_string(static_cast<int>(Grain::month)),
                  {}, [&](const DbRow& row) -> Status {
                    const RollupKey k{static_cast<int>(RollupKind::access_point),
                                      static_cast<int>(Grain::year), year_start(db_int(row[0])),
                                      std::string(db_text(row[1])), std::string(db_text(row[2]))};
                    merged = decode_summary(db_text(row[3]), years[k], 1, LINK_ALL & ~LINK_QUARTER_SCORES, 0);
                    return merged;
                  });
  if (!merged) return merged;
  if (!r) return failure(r.failure(), "read the months");
  // A year bucket keeps no newest run (its months do).
  for (auto& [k, sum] : years) sum.last_run = 0;
  return insert_new(db, years);
}

Status verify_rollups(DbConn& db) {
  RollupDelta expected;
  auto runs = read_runs(db, INT64_MIN, INT64_MAX, nullptr);
  if (!runs) return runs.failure();
  for (const auto& r : *runs) add_run(expected, r, +1);
  RollupDelta stored;
  Status counted = Done{};
  auto read = db_run(
      db, "SELECT kind, grain, start_ms, a, b, runs, h FROM rollups", {}, [&](const DbRow& row) -> Status {
        const RollupKey k{static_cast<int>(db_int(row[0])), static_cast<int>(db_int(row[1])), db_int(row[2]),
                          std::string(db_text(row[3])), std::string(db_text(row[4]))};
        RunSummary& into = stored[k];
        counted = decode_summary(db_text(row[6]), into);
        if (counted && into.runs != db_int(row[5]))
          counted = fail("kept statistics: a bucket's run count disagrees with its histograms");
        return counted;
      });
  if (!counted) return counted;
  if (!read) return failure(read.failure(), "read buckets");
  if (auto diff = rollup_difference(stored, expected))
    return fail("kept statistics disagree with the runs: " + *diff);
  return Done{};
}

}  // namespace lumora::service
