// The kept statistics' table on SQLite and PostgreSQL (see rollup_sql.h).
// PostgreSQL values travel as text: numbers in their exact shortest form,
// the bucket blobs as bytea hex.
#include "store/rollup_sql.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <array>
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

// Instances sharing a PostgreSQL database update the buckets one at a time.
const char* const ROLLUP_WRITE_LOCK = "SELECT pg_advisory_xact_lock(72410932)";

namespace {

// `flags`: SQLITE_PREPARE_PERSISTENT for a statement kept for the
// connection's life.
Result<SqliteStmt> prepare(sqlite3* db, const std::string& sql, unsigned flags = 0) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, flags, &s, nullptr) != SQLITE_OK)
    return fail(std::string("SQLite kept statistics: ") + sqlite3_errmsg(db));
  return SqliteStmt(s);
}

Failure sqlite_failure(sqlite3* db, const char* what) {
  return fail(std::string("SQLite kept statistics, ") + what + ": " + sqlite3_errmsg(db));
}

std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

std::optional<std::string> column_opt_text(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return column_text(s, i);
}

}  // namespace

RunRow sqlite_run_row(sqlite3_stmt* s) {
  return run_row_from(
      sqlite3_column_int64(s, 0),
      [s](int i) {
        return sqlite3_column_type(s, i) == SQLITE_NULL ? std::nullopt
                                                        : std::optional<double>(sqlite3_column_double(s, i));
      },
      [s](int i) { return column_opt_text(s, i); });
}

namespace {

// ---- PostgreSQL -----------------------------------------------------------

Failure pg_failure(PGconn* db, const PGresult* r, const char* what) {
  std::string m = r ? PQresultErrorMessage(r) : PQerrorMessage(db);
  if (m.empty()) m = PQerrorMessage(db);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return fail(std::string("PostgreSQL kept statistics, ") + what + ": " + m);
}

bool pg_ok(const PGresult* r) {
  const auto st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

Result<PgResult> pg_exec(PGconn* db, const char* what, const std::string& sql,
                         const std::vector<std::string>& params, const char* prepared = nullptr) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PgResult r(prepared ? PQexecPrepared(db, prepared, static_cast<int>(values.size()), values.data(), nullptr,
                                       nullptr, 0)
                      : PQexecParams(db, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                     nullptr, nullptr, 0));
  if (!r || !pg_ok(r.get())) return pg_failure(db, r.get(), what);
  return r;
}

std::int64_t pg_int(const PGresult* r, int row, int col) {
  return std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}
double pg_double(const PGresult* r, int row, int col) {
  return std::strtod(PQgetvalue(r, row, col), nullptr);
}
std::optional<std::string> pg_opt_text(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

// bytea's text form "\x0a1b..." to bytes.
Result<std::string> pg_bytes(const PGresult* r, int row, int col) {
  const std::string_view hex(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
  if (hex.size() < 2 || hex.substr(0, 2) != "\\x" || hex.size() % 2 != 0)
    return fail("PostgreSQL kept statistics: bucket not in hex form");
  std::string out;
  out.reserve(hex.size() / 2 - 1);
  for (std::size_t i = 2; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc{} || end != hex.data() + i + 2) return fail("PostgreSQL kept statistics: bad hex");
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

RunRow pg_run_row(const PGresult* r, int i) {
  return run_row_from(
      pg_int(r, i, 0),
      [r, i](int c) {
        return PQgetisnull(r, i, c) ? std::nullopt : std::optional<double>(pg_double(r, i, c));
      },
      [r, i](int c) { return pg_opt_text(r, i, c); });
}

namespace {

std::vector<std::string> key_params(const RollupKey& k) {
  return {std::to_string(k.kind), std::to_string(k.grain), std::to_string(k.start_ms), k.a, k.b};
}

constexpr const char* PG_GET = "rollup_get";
constexpr const char* PG_PUT = "rollup_put";
constexpr const char* PG_DEL = "rollup_del";

// Recounts every run of `db` and compares the buckets read by `read_all`.
template <class Db, class ReadAll>
Status verify_with(Db* db, ReadAll read_all) {
  RollupDelta expected;
  auto runs = read_runs(db, INT64_MIN, INT64_MAX, nullptr);
  if (!runs) return runs.failure();
  for (const auto& r : *runs) add_run(expected, r, +1);
  RollupDelta stored;
  if (auto st = read_all(stored); !st) return st;
  if (auto diff = rollup_difference(stored, expected))
    return fail("kept statistics disagree with the runs: " + *diff);
  return Done{};
}

// Resets `s` and binds a bucket's key to ?1..?5.
void bind_key(sqlite3_stmt* s, const RollupKey& k) {
  sqlite3_reset(s);
  sqlite3_bind_int(s, 1, k.kind);
  sqlite3_bind_int(s, 2, k.grain);
  sqlite3_bind_int64(s, 3, k.start_ms);
  sqlite3_bind_text(s, 4, k.a.data(), static_cast<int>(k.a.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 5, k.b.data(), static_cast<int>(k.b.size()), SQLITE_TRANSIENT);
}

// Buckets known to be new (a rebuild's month: every bucket of a month lies
// within it), inserted without reading first; PostgreSQL takes them a
// thousand rows per statement.
Status insert_new(sqlite3* db, const RollupDelta& d) {
  auto put = prepare(
      db, "INSERT INTO rollups (kind, grain, start_ms, a, b, runs, h) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!put) return put.failure();
  sqlite3_stmt* s = put.value().get();
  for (const auto& [k, sum] : d) {
    if (sum.runs == 0) continue;
    const std::string blob = encode_summary(sum);
    bind_key(s, k);
    sqlite3_bind_int64(s, 6, sum.runs);
    sqlite3_bind_blob(s, 7, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) return sqlite_failure(db, "insert bucket");
  }
  return Done{};
}

Status insert_new(PGconn* db, const RollupDelta& d) {
  constexpr std::size_t ROWS_PER_STATEMENT = 1000;
  std::vector<std::string> params;
  std::string sql;
  auto flush = [&]() -> Status {
    if (params.empty()) return Done{};
    auto r = pg_exec(db, "insert buckets",
                     "INSERT INTO rollups (kind, grain, start_ms, a, b, runs, h) VALUES " + sql, params);
    params.clear();
    sql.clear();
    if (!r) return r.failure();
    return Done{};
  };
  for (const auto& [k, sum] : d) {
    if (sum.runs == 0) continue;
    const std::size_t n = params.size();
    auto at = [n](std::size_t i, const char* type) { return "$" + std::to_string(n + i) + "::" + type; };
    sql += std::string(sql.empty() ? "" : ", ") + "(" + at(1, "int") + ", " + at(2, "int") + ", " +
           at(3, "bigint") + ", " + at(4, "text") + ", " + at(5, "text") + ", " + at(6, "bigint") + ", " +
           at(7, "bytea") + ")";
    for (auto& p : key_params(k)) params.push_back(std::move(p));
    params.push_back(std::to_string(sum.runs));
    params.push_back(to_hex(encode_summary(sum)));
    if (params.size() >= 7 * ROWS_PER_STATEMENT)
      if (auto st = flush(); !st) return st;
  }
  return flush();
}

// Rebuild: a month of runs at a time, from the oldest run's month.
template <class Db>
Status rebuild_with(Db* db, std::int64_t first, std::int64_t last, const char* columns) {
  for (std::int64_t m = month_start(first); m <= last; m = next_month(m)) {
    auto runs = read_runs(db, m, next_month(m), nullptr, columns);
    if (!runs) return runs.failure();
    RollupDelta d;
    for (const auto& r : *runs) add_run(d, r, +1);
    if (auto st = insert_new(db, d); !st) return st;
  }
  return Done{};
}

}  // namespace

// ---- SQLite ---------------------------------------------------------------

namespace {

// The WHERE clause of a BucketRange and its parameters (integers or text),
// numbered from 1. Kind and grain are written out, so that the planner sees
// when the index on time (of day and month buckets only) applies.
struct Where {
  std::string sql;
  std::vector<SqlParam> params;
};
Where bucket_where(const BucketRange& r, bool pg) {
  Where w;
  auto p = [&](SqlParam v) {
    const bool text = std::holds_alternative<std::string>(v);
    w.params.push_back(std::move(v));
    const std::string n = std::to_string(w.params.size());
    return pg ? "$" + n + (text ? "::text" : "::bigint") : "?" + n;
  };
  w.sql = " WHERE kind = " + std::to_string(static_cast<int>(r.kind)) +
          " AND grain = " + std::to_string(static_cast<int>(r.grain));
  w.sql += " AND start_ms >= " + p(r.from);
  w.sql += " AND start_ms < " + p(r.to);
  if (r.a) w.sql += " AND a = " + p(*r.a);
  if (r.time_of_day_from > 0 || r.time_of_day_to < ROLLUP_DAY_MS) {
    if (pg && r.days) {
      // Every quarter-hour start of those days within the time of day.
      std::string list = "{";
      for (std::int64_t day : *r.days)
        for (std::int64_t t = r.time_of_day_from; t < r.time_of_day_to; t += QUARTER_MS) {
          if (list.size() > 1) list += ',';
          list += std::to_string(day + t);
        }
      w.params.emplace_back(list + "}");
      w.sql += " AND start_ms = ANY($" + std::to_string(w.params.size()) + "::bigint[])";
    } else {
      w.sql += " AND start_ms % 86400000 >= " + p(r.time_of_day_from);
      w.sql += " AND start_ms % 86400000 < " + p(r.time_of_day_to);
    }
  }
  return w;
}

}  // namespace

Status read_rollups(sqlite3* db, const BucketRange& br, const BucketVisit& visit) {
  const Where w = bucket_where(br, false);
  auto st = prepare(db, "SELECT start_ms, a, b, h FROM rollups" + w.sql);
  if (!st) return st.failure();
  sqlite3_stmt* s = st.value().get();
  for (std::size_t i = 0; i < w.params.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    if (const auto* v = std::get_if<std::int64_t>(&w.params[i])) sqlite3_bind_int64(s, n, *v);
    else {
      const auto& t = std::get<std::string>(w.params[i]);
      sqlite3_bind_text(s, n, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
  }
  RollupKey key{static_cast<int>(br.kind), static_cast<int>(br.grain), 0, {}, {}};
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    key.start_ms = sqlite3_column_int64(s, 0);
    key.a.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                 static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
    key.b.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)),
                 static_cast<std::size_t>(sqlite3_column_bytes(s, 2)));
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 3));
    if (auto v = visit(key, {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 3))}); !v) return v;
  }
  if (rc != SQLITE_DONE) return sqlite_failure(db, "read buckets");
  return Done{};
}

Result<std::vector<RunRow>> read_runs(sqlite3* db, std::int64_t from, std::int64_t to,
                                      const std::string* location, const char* columns) {
  auto st = prepare(db, std::string("SELECT ") + columns +
                            " FROM measurements WHERE received_at >= ?1 AND received_at < ?2" +
                            (location ? " AND location = ?3" : ""));
  if (!st) return st.failure();
  sqlite3_stmt* s = st.value().get();
  sqlite3_bind_int64(s, 1, from);
  sqlite3_bind_int64(s, 2, to);
  if (location) sqlite3_bind_text(s, 3, location->data(), static_cast<int>(location->size()), SQLITE_STATIC);
  std::vector<RunRow> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(sqlite_run_row(s));
  if (rc != SQLITE_DONE) return sqlite_failure(db, "read runs");
  return out;
}

Status write_rollups(sqlite3* db, const RollupDelta& d, SqliteRollupStatements& kept) {
  if (d.empty()) return Done{};
  // Makes `slot` once, with `sql`.
  auto ready = [db](SqliteStmt& slot, const std::string& sql) -> Status {
    if (slot) return Done{};
    auto made = prepare(db, sql, SQLITE_PREPARE_PERSISTENT);
    if (!made) return made.failure();
    slot = std::move(made).take();
    return Done{};
  };
  // ?2 stays unused in get and del: bind_key binds it, which is harmless.
  auto keyed = [](const char* head, int grain) {
    return std::string(head) + " WHERE kind = ?1 AND grain = " + std::to_string(grain) +
           " AND start_ms = ?3 AND a = ?4 AND b = ?5";
  };
  // An update in place: the key, and so the index on time, stays as it is.
  if (auto st = ready(kept.put,
                      "INSERT INTO rollups (kind, grain, start_ms, a, b, runs, h) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (kind, grain, a, start_ms, b) "
                      "DO UPDATE SET runs = excluded.runs, h = excluded.h");
      !st)
    return st;
  auto stmt = [&](SqliteStmt(&slots)[GRAIN_COUNT], const char* head, int grain) -> Result<sqlite3_stmt*> {
    if (grain < 0 || grain >= GRAIN_COUNT) return fail("kept statistics: a bucket of no known grain");
    if (auto st = ready(slots[grain], keyed(head, grain)); !st) return st.failure();
    return slots[grain].get();
  };
  RollupIo io;
  io.get = [&](const RollupKey& k) -> Result<std::optional<std::string>> {
    auto got = stmt(kept.get, "SELECT h FROM rollups", k.grain);
    if (!got) return got.failure();
    sqlite3_stmt* s = got.value();
    bind_key(s, k);
    const int rc = sqlite3_step(s);
    std::optional<std::string> blob;
    if (rc == SQLITE_ROW) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 0));
      blob.emplace(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_reset(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqlite_failure(db, "read bucket");
    return blob;
  };
  io.put = [&](const RollupKey& k, std::int64_t runs, const std::string& blob) -> Status {
    sqlite3_stmt* s = kept.put.get();
    if (runs == 0) {
      auto got = stmt(kept.del, "DELETE FROM rollups", k.grain);
      if (!got) return got.failure();
      s = got.value();
    }
    bind_key(s, k);
    if (runs != 0) {
      sqlite3_bind_int64(s, 6, runs);
      sqlite3_bind_blob(s, 7, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    }
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return sqlite_failure(db, "write bucket");
    return Done{};
  };
  return apply_delta(d, io);
}

Status rebuild_rollups(sqlite3* db, const char* columns) {
  if (sqlite3_exec(db, "DELETE FROM rollups", nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqlite_failure(db, "empty table");
  auto st = prepare(db, "SELECT MIN(received_at), MAX(received_at) FROM measurements");
  if (!st) return st.failure();
  sqlite3_stmt* s = st.value().get();
  if (sqlite3_step(s) != SQLITE_ROW) return sqlite_failure(db, "range of runs");
  if (sqlite3_column_type(s, 0) == SQLITE_NULL) return Done{};
  return rebuild_with(db, sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), columns);
}

Status verify_rollups(sqlite3* db) {
  return verify_with(db, [db](RollupDelta& stored) -> Status {
    auto st = prepare(db, "SELECT kind, grain, start_ms, a, b, runs, h FROM rollups");
    if (!st) return st.failure();
    sqlite3_stmt* s = st.value().get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const RollupKey k{sqlite3_column_int(s, 0), sqlite3_column_int(s, 1), sqlite3_column_int64(s, 2),
                        column_text(s, 3), column_text(s, 4)};
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 6));
      RunSummary& into = stored[k];
      if (auto d = decode_summary({p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 6))}, into);
          !d)
        return d;
      if (into.runs != sqlite3_column_int64(s, 5))
        return fail("kept statistics: a bucket's run count disagrees with its histograms");
    }
    if (rc != SQLITE_DONE) return sqlite_failure(db, "read buckets");
    return Done{};
  });
}

// ---- PostgreSQL -----------------------------------------------------------

Status read_rollups(PGconn* db, const BucketRange& br, const BucketVisit& visit) {
  const Where w = bucket_where(br, true);
  std::vector<std::string> params;
  for (const auto& v : w.params)
    params.push_back(std::holds_alternative<std::int64_t>(v) ? std::to_string(std::get<std::int64_t>(v))
                                                             : std::get<std::string>(v));
  auto r = pg_exec(db, "read buckets", "SELECT start_ms, a, b, h FROM rollups" + w.sql, params);
  if (!r) return r.failure();
  const PGresult* res = r.value().get();
  RollupKey key{static_cast<int>(br.kind), static_cast<int>(br.grain), 0, {}, {}};
  for (int i = 0; i < PQntuples(res); ++i) {
    key.start_ms = pg_int(res, i, 0);
    key.a.assign(PQgetvalue(res, i, 1), static_cast<std::size_t>(PQgetlength(res, i, 1)));
    key.b.assign(PQgetvalue(res, i, 2), static_cast<std::size_t>(PQgetlength(res, i, 2)));
    auto blob = pg_bytes(res, i, 3);
    if (!blob) return blob.failure();
    if (auto v = visit(key, *blob); !v) return v;
  }
  return Done{};
}

Result<std::vector<RunRow>> read_runs(PGconn* db, std::int64_t from, std::int64_t to,
                                      const std::string* location, const char* columns) {
  std::vector<std::string> params = {std::to_string(from), std::to_string(to)};
  if (location) params.push_back(*location);
  auto r = pg_exec(db, "read runs",
                   std::string("SELECT ") + columns +
                       " FROM measurements WHERE received_at >= $1::bigint AND received_at < $2::bigint" +
                       (location ? " AND location = $3::text" : ""),
                   params);
  if (!r) return r.failure();
  const PGresult* res = r.value().get();
  std::vector<RunRow> out;
  for (int i = 0; i < PQntuples(res); ++i) out.push_back(pg_run_row(res, i));
  return out;
}

Status prepare_rollup_statements(PGconn* db) {
  const std::pair<const char*, const char*> statements[] = {
      {PG_GET,
       "SELECT h FROM rollups WHERE kind = $1::int AND grain = $2::int AND start_ms = $3::bigint "
       "AND a = $4::text AND b = $5::text"},
      {PG_PUT,
       "INSERT INTO rollups (kind, grain, start_ms, a, b, runs, h) VALUES ($1::int, $2::int, "
       "$3::bigint, $4::text, $5::text, $6::bigint, $7::bytea) ON CONFLICT (kind, grain, a, start_ms, b) "
       "DO UPDATE SET runs = EXCLUDED.runs, h = EXCLUDED.h"},
      {PG_DEL,
       "DELETE FROM rollups WHERE kind = $1::int AND grain = $2::int AND start_ms = $3::bigint "
       "AND a = $4::text AND b = $5::text"},
  };
  // Asked of the catalogue: describing a missing statement is an error,
  // which would end the migration's transaction.
  for (const auto& [name, sql] : statements) {
    auto have =
        pg_exec(db, "prepared statements", "SELECT 1 FROM pg_prepared_statements WHERE name = $1", {name});
    if (!have) return have.failure();
    if (PQntuples(have.value().get()) > 0) continue;
    PgResult r(PQprepare(db, name, sql, 0, nullptr));
    if (!r || !pg_ok(r.get())) return pg_failure(db, r.get(), name);
  }
  return Done{};
}

Status write_rollups(PGconn* db, const RollupDelta& d) {
  if (d.empty()) return Done{};
  RollupIo io;
  io.get = [db](const RollupKey& k) -> Result<std::optional<std::string>> {
    auto r = pg_exec(db, "read bucket", {}, key_params(k), PG_GET);
    if (!r) return r.failure();
    if (PQntuples(r.value().get()) == 0) return std::optional<std::string>();
    auto blob = pg_bytes(r.value().get(), 0, 0);
    if (!blob) return blob.failure();
    return std::optional<std::string>(*blob);
  };
  io.put = [db](const RollupKey& k, std::int64_t runs, const std::string& blob) -> Status {
    auto params = key_params(k);
    if (runs != 0) {
      params.push_back(std::to_string(runs));
      params.push_back(to_hex(blob));
    }
    auto r = pg_exec(db, "write bucket", {}, params, runs == 0 ? PG_DEL : PG_PUT);
    if (!r) return r.failure();
    return Done{};
  };
  return apply_delta(d, io);
}

Status rebuild_rollups(PGconn* db, const char* columns) {
  if (auto st = prepare_rollup_statements(db); !st) return st;
  auto cleared = pg_exec(db, "empty table", "DELETE FROM rollups", {});
  if (!cleared) return cleared.failure();
  auto r = pg_exec(db, "range of runs", "SELECT MIN(received_at), MAX(received_at) FROM measurements", {});
  if (!r) return r.failure();
  const PGresult* res = r.value().get();
  if (PQgetisnull(res, 0, 0)) return Done{};
  return rebuild_with(db, pg_int(res, 0, 0), pg_int(res, 0, 1), columns);
}

Status verify_rollups(PGconn* db) {
  return verify_with(db, [db](RollupDelta& stored) -> Status {
    auto r = pg_exec(db, "read buckets", "SELECT kind, grain, start_ms, a, b, runs, h FROM rollups", {});
    if (!r) return r.failure();
    const PGresult* res = r.value().get();
    for (int i = 0; i < PQntuples(res); ++i) {
      const RollupKey k{static_cast<int>(pg_int(res, i, 0)), static_cast<int>(pg_int(res, i, 1)),
                        pg_int(res, i, 2), PQgetvalue(res, i, 3), PQgetvalue(res, i, 4)};
      auto blob = pg_bytes(res, i, 6);
      if (!blob) return blob.failure();
      RunSummary& into = stored[k];
      if (auto d = decode_summary(*blob, into); !d) return d;
      if (into.runs != pg_int(res, i, 5))
        return fail("kept statistics: a bucket's run count disagrees with its histograms");
    }
    return Done{};
  });
}

}  // namespace lumora::service
