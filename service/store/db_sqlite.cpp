// SQLite behind the database seam (db.h): a file opened in WAL mode by the
// store's writer, readers beside it, and SQLite's one BEGIN IMMEDIATE per
// write transaction. Every failure here is DbFault::fail: SQLite has no
// lost connections, and a busy database has already been waited for.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include "rules/client_identity.h"
#include "store/db.h"

namespace lumora::service {

void SqliteDbCloser::operator()(sqlite3* db) const { sqlite3_close(db); }
void SqliteStmtCloser::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

namespace {

// Whether the connection's last failure met a full disk.
bool met_full_disk(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db) & 0xff;
  return code == SQLITE_FULL || (code == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC);
}

// Room made for a write that met a full disk, when the connection's owner
// can make it.
bool make_room(DbConn& c) { return c.disk_full && c.options.on_disk_full && c.options.on_disk_full(); }

Failure failed(DbConn& c, const std::string& what) {
  c.fault = DbFault::fail;
  c.disk_full = met_full_disk(c.lite.get());
  return fail("SQLite " + what + ": " + sqlite3_errmsg(c.lite.get()));
}

// ---- functions registered on a connection ---------------------------------

// lumora_vote_pseudonym(voter_key, bssid): the migration's way to the same
// pseudonym the service computes for every new vote.
void sql_vote_pseudonym(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto text = [](sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string();
  };
  const std::string out = vote_pseudonym(text(argv[0]), text(argv[1]));
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// Linear interpolation between the ranks around p*(n-1); reorders `v`.
double percentile_of(std::vector<double>& v, double p) {
  const double pos = p * static_cast<double>(v.size() - 1);
  const double lo_pos = std::floor(pos);
  const auto lo = static_cast<std::size_t>(lo_pos);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  const double first = v[lo];
  if (lo + 1 >= v.size() || pos == lo_pos) return first;
  const double second = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end());
  return first + (second - first) * (pos - lo_pos);
}

struct PercentileState {
  std::vector<double>* values;
  double p;
};

void percentile_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* st = static_cast<PercentileState*>(sqlite3_aggregate_context(ctx, sizeof(PercentileState)));
  if (!st) return sqlite3_result_error_nomem(ctx);
  if (!st->values) {
    st->p = sqlite3_value_double(argv[1]);
    if (!(st->p >= 0.0 && st->p <= 1.0))
      return sqlite3_result_error(ctx, "lumora_percentile: fraction must be within 0..1", -1);
    st->values = new std::vector<double>;
  }
  if (sqlite3_value_type(argv[0]) != SQLITE_NULL) st->values->push_back(sqlite3_value_double(argv[0]));
}

void percentile_final(sqlite3_context* ctx) {
  auto* st = static_cast<PercentileState*>(sqlite3_aggregate_context(ctx, 0));
  if (!st || !st->values) return sqlite3_result_null(ctx);
  std::unique_ptr<std::vector<double>> values(st->values);
  st->values = nullptr;
  if (values->empty()) return sqlite3_result_null(ctx);
  sqlite3_result_double(ctx, percentile_of(*values, st->p));
}

// ---- statements -------------------------------------------------------------

Status script(DbConn& c, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(c.lite.get(), sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return Done{};
  c.fault = DbFault::fail;
  c.disk_full = met_full_disk(c.lite.get());
  auto out = fail(std::string("SQLite: ") + (msg ? msg : "error") + " in: " + sql.substr(0, 80));
  sqlite3_free(msg);
  return out;
}

// Ends the open transaction after a failure, which stays the one reported.
void roll_back(DbConn& c) {
  const DbFault kept = c.fault;
  const bool full = c.disk_full;
  (void)script(c, "ROLLBACK");
  c.fault = kept;
  c.disk_full = full;
}

void bind(sqlite3_stmt* s, int i, const SqlParam& p) {
  if (const auto* n = std::get_if<std::int64_t>(&p)) sqlite3_bind_int64(s, i, *n);
  else if (const auto* d = std::get_if<double>(&p)) sqlite3_bind_double(s, i, *d);
  else if (const auto* t = std::get_if<std::string>(&p))
    sqlite3_bind_text(s, i, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
  else if (const auto* b = std::get_if<SqlBlob>(&p))
    sqlite3_bind_blob(s, i, b->bytes.data(), static_cast<int>(b->bytes.size()), SQLITE_STATIC);
  else sqlite3_bind_null(s, i);
}

Result<std::int64_t> run_once(DbConn& c, const std::string& sql, const std::vector<SqlParam>& params,
                              const DbVisit* visit, bool keep) {
  sqlite3* db = c.lite.get();
  SqliteStmt owned;
  sqlite3_stmt* s = nullptr;
  if (keep) {
    auto it = c.lite_kept.find(sql);
    if (it == c.lite_kept.end()) {
      if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return failed(c, "prepare");
      }
      it = c.lite_kept.emplace(sql, SqliteStmt(s)).first;
    }
    s = it->second.get();
  } else {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return failed(c, "prepare");
    }
    owned.reset(s);
  }
  // A kept statement is reset as it returns: it holds no read transaction
  // open between calls.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{s};
  for (std::size_t i = 0; i < params.size(); ++i) bind(s, static_cast<int>(i + 1), params[i]);
  const int cols = sqlite3_column_count(s);
  DbRow row(static_cast<std::size_t>(cols));
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (!visit) continue;
    for (int i = 0; i < cols; ++i) {
      DbValue& v = row[static_cast<std::size_t>(i)];
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
          v = static_cast<std::int64_t>(sqlite3_column_int64(s, i));
          break;
        case SQLITE_FLOAT:
          v = sqlite3_column_double(s, i);
          break;
        case SQLITE_NULL:
          v = std::monostate{};
          break;
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
          v = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
          break;
        }
        default: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
          v = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
        }
      }
    }
    if (auto seen = (*visit)(row); !seen) return seen.failure();
  }
  if (rc != SQLITE_DONE) return failed(c, "statement");
  return sqlite3_stmt_readonly(s) ? std::int64_t{0} : static_cast<std::int64_t>(sqlite3_changes(db));
}

// A statement on its own (no transaction open) that met a full disk runs
// once more when room was made; inside a transaction, write() runs the
// whole transaction again instead.
Result<std::int64_t> run(DbConn& c, const std::string& sql, const std::vector<SqlParam>& params,
                         const DbVisit* visit, bool keep) {
  // Asked before the statement: SQLite may end a transaction that met a
  // full disk by rolling it back.
  const bool alone = sqlite3_get_autocommit(c.lite.get()) != 0;
  c.disk_full = false;
  auto out = run_once(c, sql, params, visit, keep);
  if (!out && alone && make_room(c)) out = run_once(c, sql, params, visit, keep);
  return out;
}

// ---- connections ----------------------------------------------------------

Result<DbConn> open(const std::string& path, const DbOptions& o) {
  if (path.empty()) return fail("empty SQLite database path");
  sqlite3* raw = nullptr;
  const int flags = (o.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
                    (o.create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  DbConn c;
  c.ops = &SQLITE_DB;
  c.lite.reset(raw);
  c.target = path;
  c.options = o;
  if (rc != SQLITE_OK)
    return fail("cannot open SQLite database " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 1);
  if (o.statistics) {
    // Opened read-only: the database file cannot be written, while the
    // temporary tables a statistic may copy runs into can. Reads map the
    // file instead of copying its pages into the cache, and the large cache
    // lets the sorts behind a million runs' grouping stay in memory (both
    // are limits, taken only as needed).
    sqlite3_exec(raw,
                 ("PRAGMA temp_store=MEMORY; PRAGMA cache_size=-262144; PRAGMA mmap_size=" +
                  std::to_string(SQLITE_MMAP_BYTES))
                     .c_str(),
                 nullptr, nullptr, nullptr);
    if (sqlite3_create_function_v2(raw, "lumora_percentile", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   nullptr, percentile_step, percentile_final, nullptr) != SQLITE_OK)
      return failed(c, "percentile function");
  }
  if (o.vote_pseudonym &&
      sqlite3_create_function(raw, "lumora_vote_pseudonym", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                              sql_vote_pseudonym, nullptr, nullptr) != SQLITE_OK)
    return failed(c, "register the vote pseudonym");
  if (!o.setup.empty())
    if (auto set = script(c, o.setup); !set) return set.failure();
  return c;
}

bool healthy(const DbConn& c) { return c.lite != nullptr && c.fault != DbFault::replace; }

Status write_once(DbConn& c, const DbBody& body) {
  if (auto begun = script(c, "BEGIN IMMEDIATE"); !begun) return begun;
  Status done = body(c);
  if (done) done = script(c, "COMMIT");
  if (!done) roll_back(c);
  return done;
}

// A transaction that met a full disk runs once more when room was made.
Status write(DbConn& c, const DbWrite&, const DbBody& body) {
  c.disk_full = false;
  Status done = write_once(c, body);
  if (!done && make_room(c)) done = write_once(c, body);
  return done;
}

Status migrate(DbConn& c, const std::function<Status(bool)>& steps) {
  // BEGIN IMMEDIATE excludes every other writer for the whole migration.
  return write(c, {}, [&](DbConn&) { return steps(false); });
}

Status snapshot(DbConn& c, const DbBody& body) {
  const SqlRows begun = db_rows(c, "BEGIN");
  Status out = begun ? body(c) : Status(begun.failure());
  // A connection that cannot end its transaction is not reused.
  const bool ended = begun && db_rows(c, "COMMIT");
  if (!ended) c.fault = DbFault::replace;
  return out;
}

void checkpoint(DbConn& c) {
  sqlite3_wal_checkpoint_v2(c.lite.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

std::map<std::string, std::string> settings(const DbConn&) { return {}; }

}  // namespace

const DbOps SQLITE_DB = {SqlDialect::Sqlite, "sqlite",   open,    run, script, healthy, write, migrate,
                         snapshot,           checkpoint, settings};

}  // namespace lumora::service
