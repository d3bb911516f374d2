// The one seam to the two databases: a connection to SQLite or PostgreSQL,
// statements with ?N parameter markers whose rows come back as values, and
// each database's way of running a transaction. Everything the service
// stores or reads is written once over this; db_sqlite.cpp and db_pg.cpp
// are the only files that speak to the databases' libraries.
//
// A database is a struct of operations (DbOps), one for each: SQLITE_DB and
// POSTGRES_DB. A connection knows its operations; the db_* functions below
// call them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.h"

typedef struct sqlite3 sqlite3;
typedef struct sqlite3_stmt sqlite3_stmt;
typedef struct pg_conn PGconn;

namespace lumora::service {

// Which SQL a statement is written in, where the two databases differ.
enum class SqlDialect { Sqlite, Postgres };

struct DatabaseAddress {
  bool postgresql = false;
  std::string target;  // the libpq URI, or the SQLite file's path
};

// "postgresql://..." and "postgres://..." name PostgreSQL; "sqlite:PATH" or a
// bare PATH names an SQLite file.
inline DatabaseAddress parse_database_address(const std::string& url) {
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) return {true, url};
  return {false, url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url};
}

// How much of an SQLite file a statistics connection maps (SQLite's own
// cap, 2 GiB less 64 KiB, so the kept statistics written after a large
// table of runs are mapped too): a page read through the map costs no
// system call and no copy.
inline constexpr std::int64_t SQLITE_MMAP_BYTES = 2147418112;

// Bytes bound as a BLOB (SQLite) or bytea (PostgreSQL).
struct SqlBlob {
  std::string bytes;
};
// A parameter: NULL, an integer (int8), a double (float8), text or bytes.
using SqlParam = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;

// One value of a row: NULL, an integer, a double, or text or bytes (a
// PostgreSQL bytea comes back as its bytes), valid while the row is visited.
using DbValue = std::variant<std::monostate, std::int64_t, double, std::string_view>;
using DbRow = std::vector<DbValue>;
// Called with each row of a statement's answer; its failure stops the reading.
using DbVisit = std::function<Status(const DbRow& row)>;

// What a failure at the seam asks of its caller: the closed set every
// database's error is sorted into.
enum class DbFault {
  none,
  retry,    // the transaction lost to another one (deadlock, serialization): run it again
  replace,  // the connection is broken or its state unknown: open a new one
  fail,     // the statement itself failed: running it again fails again
};

// How a connection is opened.
struct DbOptions {
  bool create = false;     // SQLite: make the file when it is missing
  bool read_only = false;  // SQLite: open the file read-only
  // SQLite: a statistics reader (the file mapped, a large cache, temporary
  // tables in memory, and lumora_percentile(x, p): PostgreSQL's
  // percentile_cont(p) WITHIN GROUP (ORDER BY x) as an aggregate).
  bool statistics = false;
  // SQLite: lumora_vote_pseudonym(voter_key, bssid), the vote pseudonym the
  // migrations compute (vote_pseudonym in rules/client_identity.h).
  bool vote_pseudonym = false;
  // PostgreSQL: the session's statement time limit (the connect and
  // keep-alive limits are always set; parameters in the URI override them).
  int statement_timeout_ms = 0;
  // Statements run on each new connection, after the above.
  std::string setup;
  // SQLite: runs when a write meets a full disk (SQLITE_FULL, or a write
  // that failed with ENOSPC); true when it made room (the disk reserve given
  // back), and the statement, or the whole transaction, runs once more.
  std::function<bool()> on_disk_full;
};

// Owners of the databases' handles; an SQLite statement goes before its
// connection.
struct SqliteDbCloser {
  void operator()(sqlite3* db) const;
};
struct SqliteStmtCloser {
  void operator()(sqlite3_stmt* s) const;
};
struct PgConnCloser {
  void operator()(PGconn* c) const;
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteDbCloser>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteStmtCloser>;
using PgConn = std::unique_ptr<PGconn, PgConnCloser>;

struct DbOps;

// An open connection: its database's operations and that database's handle
// (the other stays empty), what it was opened with (to open it again), the
// statements it keeps prepared, and what its last failure asks for.
// Moved, never copied; one thread at a time.
struct DbConn {
  const DbOps* ops = nullptr;
  SqliteDb lite;
  PgConn pg;
  std::string target;
  DbOptions options;
  DbFault fault = DbFault::none;
  bool disk_full = false;  // SQLite: the last failure met a full disk
  // Declared after the handles: closed before them.
  std::map<std::string, SqliteStmt, std::less<>> lite_kept;  // by SQL
  std::map<std::string, std::string, std::less<>> pg_kept;   // statement name by SQL
  explicit operator bool() const { return ops != nullptr; }
};

// What a write transaction needs beyond its statements.
struct DbWrite {
  // Instances sharing a PostgreSQL database change the kept statistics one
  // after the other: the transaction takes their lock first, before any
  // other row (so that two never wait on each other in a cycle).
  bool kept_statistics_lock = false;
  // Times the transaction is tried (PostgreSQL: a lost race or a lost
  // connection is tried again; SQLite tries once).
  int attempts = 1;
};

using DbBody = std::function<Status(DbConn& c)>;

// One database. Every operation that fails sets c.fault.
struct DbOps {
  SqlDialect dialect;
  const char* kind;  // "sqlite" or "postgresql"
  Result<DbConn> (*open)(const std::string& target, const DbOptions& options);
  // Runs one statement with ?N markers and `params`, each row to `visit`
  // (when given); kept, its prepared form stays with the connection for the
  // next call with the same SQL. How many rows an INSERT, UPDATE or DELETE
  // changed.
  Result<std::int64_t> (*run)(DbConn& c, const std::string& sql, const std::vector<SqlParam>& params,
                              const DbVisit* visit, bool keep);
  // Runs statements without parameters, separated by semicolons.
  Status (*script)(DbConn& c, const std::string& sql);
  // Whether the connection may serve another request.
  bool (*healthy)(const DbConn& c);
  // Runs `body` in one write transaction and commits it, once durable. On
  // failure nothing is committed and the failure is returned (a lost COMMIT
  // leaves the outcome unknown: a body run again must be harmless then).
  // SQLite: BEGIN IMMEDIATE, one try. PostgreSQL: the connection is opened
  // again when it is lost, the body tried again on a lost race or a lost
  // connection up to `attempts` times, and the commit-sent hook (store.h)
  // runs between sending COMMIT and reading its answer. `body` may be
  // called more than once and is given the connection of that try.
  Status (*write)(DbConn& c, const DbWrite& how, const DbBody& body);
  // Runs `migrate` (given whether each of its steps takes a transaction of
  // its own) so that no two instances migrate at once: SQLite inside one
  // BEGIN IMMEDIATE (per_step false), committed when it succeeds;
  // PostgreSQL under an advisory lock (per_step true).
  Status (*migrate)(DbConn& c, const std::function<Status(bool per_step)>& migrate);
  // Runs `body` in one read-only snapshot of the database.
  Status (*snapshot)(DbConn& c, const DbBody& body);
  // SQLite: copies the write-ahead log into the file as far as no reader
  // needs it (null on PostgreSQL).
  void (*checkpoint)(DbConn& c);
  // Tests only: the client's connection settings (PostgreSQL's conninfo).
  std::map<std::string, std::string> (*settings)(const DbConn& c);
};
extern const DbOps SQLITE_DB;
extern const DbOps POSTGRES_DB;

inline const DbOps& db_ops(const DatabaseAddress& at) { return at.postgresql ? POSTGRES_DB : SQLITE_DB; }

// A connection to the database at `at`.
inline Result<DbConn> db_open(const DatabaseAddress& at, const DbOptions& options) {
  return db_ops(at).open(at.target, options);
}

inline Result<std::int64_t> db_run(DbConn& c, const std::string& sql,
                                   const std::vector<SqlParam>& params = {}, const DbVisit& visit = nullptr,
                                   bool keep = false) {
  return c.ops->run(c, sql, params, visit ? &visit : nullptr, keep);
}
// db_run with the statement kept prepared (a statement run again and again).
inline Result<std::int64_t> db_run_kept(DbConn& c, const std::string& sql,
                                        const std::vector<SqlParam>& params, const DbVisit& visit = nullptr) {
  return c.ops->run(c, sql, params, visit ? &visit : nullptr, true);
}
inline Status db_script(DbConn& c, const std::string& sql) { return c.ops->script(c, sql); }

// A statement's rows as JSON values (integers, doubles, text or null), or
// its error.
using SqlRow = std::vector<nlohmann::json>;
using SqlRows = Result<std::vector<SqlRow>>;
inline SqlRows db_rows(DbConn& c, const std::string& sql, const std::vector<SqlParam>& params = {}) {
  std::vector<SqlRow> out;
  const DbVisit keep = [&out](const DbRow& row) -> Status {
    SqlRow& r = out.emplace_back();
    r.reserve(row.size());
    for (const DbValue& v : row) {
      if (const auto* n = std::get_if<std::int64_t>(&v)) r.emplace_back(*n);
      else if (const auto* d = std::get_if<double>(&v)) r.emplace_back(*d);
      else if (const auto* t = std::get_if<std::string_view>(&v)) r.emplace_back(std::string(*t));
      else r.emplace_back(nullptr);
    }
    return Done{};
  };
  if (auto ran = db_run(c, sql, params, keep); !ran) return ran.failure();
  return out;
}

// A row's values read as the columns' types (a NULL reads as 0 or "").
inline std::int64_t db_int(const DbValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return 0;
}
inline double db_real(const DbValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
  return 0;
}
inline std::string_view db_text(const DbValue& v) {
  const auto* t = std::get_if<std::string_view>(&v);
  return t ? *t : std::string_view();
}
inline bool db_null(const DbValue& v) { return std::holds_alternative<std::monostate>(v); }
inline std::optional<double> db_opt_real(const DbValue& v) {
  return db_null(v) ? std::nullopt : std::optional<double>(db_real(v));
}
inline std::optional<std::string> db_opt_text(const DbValue& v) {
  return db_null(v) ? std::nullopt : std::optional<std::string>(db_text(v));
}

// Idle connections kept for reuse (the store's readers, the statistics):
// any thread takes one for a request and gives it back after it; one that
// is no longer healthy is closed instead, so the next request opens anew.
struct DbPool {
  std::mutex m;
  std::vector<DbConn> idle;  // under m
};
// An idle connection, or an empty one when none is (the caller opens one).
inline DbConn db_take(DbPool& p) {
  std::lock_guard lock(p.m);
  if (p.idle.empty()) return {};
  DbConn c = std::move(p.idle.back());
  p.idle.pop_back();
  return c;
}
inline void db_give_back(DbPool& p, DbConn c) {
  if (!c || !c.ops->healthy(c)) return;
  c.fault = DbFault::none;
  std::lock_guard lock(p.m);
  p.idle.push_back(std::move(c));
}

// `sql` as db_pg.cpp sends it: its ?N markers written as PostgreSQL's $N. A ?
// inside a string literal ('...' with '' for a quote, E'...' with backslash
// escapes), a quoted name ("...") or a comment (-- to the end of the line,
// /* */ nested as PostgreSQL nests them) stays as it is, and so does a ?
// without a digit after it (an operator).
std::string pg_markers(std::string_view sql);

}  // namespace lumora::service
