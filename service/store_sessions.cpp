// Dashboard sessions on SQLite or PostgreSQL: one connection behind a mutex.
// Session statements are single-row and rare next to the statistics.
#include "store_sessions.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <mutex>
#include <vector>

#include "pg_connect.h"
#include "sql_db.h"

namespace lumora::service {

namespace {
constexpr int PG_SESSION_STATEMENT_MS = 5000;

// One statement text per operation. Both tables below are filled by position, so a field added or
// moved here must change in both, and the parameters of a statement must keep the same order in
// each dialect.
struct Sql {
  const char* put;
  const char* prune_expired;
  const char* prune_excess;
  const char* alive;
  const char* remove;
};
// SQLite accepts OFFSET only after a LIMIT, so LIMIT -1 (no limit) stands in front of it in the
// excess prune.
constexpr Sql SQLITE_SQL = {
    "INSERT INTO dashboard_sessions (token_hash, expires_at) VALUES (?1, ?2) "
    "ON CONFLICT (token_hash) DO UPDATE SET expires_at = excluded.expires_at",
    "DELETE FROM dashboard_sessions WHERE expires_at <= ?1",
    "DELETE FROM dashboard_sessions WHERE token_hash IN (SELECT token_hash FROM "
    "dashboard_sessions ORDER BY expires_at DESC LIMIT -1 OFFSET ?1)",
    "SELECT 1 FROM dashboard_sessions WHERE token_hash = ?1 AND expires_at > ?2",
    "DELETE FROM dashboard_sessions WHERE token_hash = ?1",
};
constexpr Sql PG_SQL = {
    "INSERT INTO dashboard_sessions (token_hash, expires_at) VALUES ($1, $2) "
    "ON CONFLICT (token_hash) DO UPDATE SET expires_at = EXCLUDED.expires_at",
    "DELETE FROM dashboard_sessions WHERE expires_at <= $1",
    "DELETE FROM dashboard_sessions WHERE token_hash IN (SELECT token_hash FROM "
    "dashboard_sessions ORDER BY expires_at DESC OFFSET $1)",
    "SELECT 1 FROM dashboard_sessions WHERE token_hash = $1 AND expires_at > $2",
    "DELETE FROM dashboard_sessions WHERE token_hash = $1",
};

// Whether the statement ran (else `err` is set), and the rows it returned.
struct Outcome {
  bool ok = false;
  std::size_t rows = 0;
};
}  // namespace

// A non-null lite selects SQLite in run; otherwise the session runs on pg, which may be null
// between a lost connection and the next attempt. url is kept only to reopen pg.
struct SessionDb {
  std::mutex m;
  std::string url;
  sqlite3* lite = nullptr;
  PGconn* pg = nullptr;
};

namespace {

Outcome outcome(const SqlRows& r, std::string& err) {
  if (!r.error.empty()) {
    err = "sessions: " + r.error;
    return {};
  }
  return {true, r.rows.size()};
}

// Repeating a statement is harmless here: the insert is an upsert and the deletes find nothing the
// second time. err can keep the first attempt's text after the second succeeds, so callers must
// test ok and not err.
Outcome run_pg(SessionDb& s, const char* sql, const std::vector<SqlParam>& params, std::string& err) {
  // A connection lost since the last use is opened again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!s.pg || PQstatus(s.pg) != CONNECTION_OK) {
      if (s.pg) PQfinish(s.pg);
      s.pg = pg_connect_limited(s.url, PG_SESSION_STATEMENT_MS, err);
      if (!s.pg) return {};
    }
    const Outcome out = outcome(pg_rows(s.pg, sql, params), err);
    // An error on a connection that still works comes from the statement itself, so it is returned
    // at once; only a lost connection goes round again.
    if (out.ok || PQstatus(s.pg) == CONNECTION_OK) return out;
  }
  return {};
}

Outcome run(SessionDb& s, const char* Sql::*which, const std::vector<SqlParam>& params, std::string& err) {
  if (s.lite) return outcome(sqlite_rows(s.lite, SQLITE_SQL.*which, params), err);
  return run_pg(s, PG_SQL.*which, params, err);
}

}  // namespace

// Takes no lock, so no other thread may still be using the session database.
void close_sessions(SessionDb* s) {
  if (!s) return;
  if (s->lite) sqlite3_close(s->lite);
  if (s->pg) PQfinish(s->pg);
  delete s;
}

std::variant<SessionDbPtr, std::string> open_sessions(const std::string& url) {
  SessionDbPtr s(new SessionDb);
  std::string err;
  const DatabaseAddress at = parse_database_address(url);
  if (at.postgresql) {
    s->url = at.target;
    s->pg = pg_connect_limited(s->url, PG_SESSION_STATEMENT_MS, err);
    if (!s->pg) return err;
  } else {
    const std::string& path = at.target;
    // Without SQLITE_OPEN_CREATE a wrong path fails instead of making an empty database. SQLite's
    // own locking is off because the mutex in SessionDb admits one caller at a time.
    if (sqlite3_open_v2(path.c_str(), &s->lite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return "cannot open SQLite database " + path + ": " +
             (s->lite ? sqlite3_errmsg(s->lite) : "out of memory");
    sqlite3_busy_timeout(s->lite, 5000);
  }
  // The table is the store's; a missing one means an unmigrated database.
  if (!run(*s, &Sql::alive, {std::string(), std::int64_t{0}}, err).ok) return err;
  return s;
}

// Room is made before the insert: expired rows go first, then all but the max_sessions - 1 that
// expire last. With a limit of 3 and 5 live sessions, 2 stay and the new one makes 3. The first
// failure stops the chain and its error is returned; an empty string means stored.
std::string session_put(SessionDb& s, const std::string& token_hash, std::int64_t expires_ms,
                        std::int64_t now_ms, int max_sessions) {
  std::lock_guard lock(s.m);
  std::string err;
  if (run(s, &Sql::prune_expired, {now_ms}, err).ok &&
      run(s, &Sql::prune_excess, {std::int64_t{max_sessions - 1}}, err).ok &&
      run(s, &Sql::put, {token_hash, expires_ms}, err).ok)
    return {};
  return err;
}

// Returns nullopt when the database could not answer, which is not the same as false for an
// unknown or expired session. A session expiring at 1000 is already dead at 1000, matching the <=
// in the expiry prune.
std::optional<bool> session_alive(SessionDb& s, const std::string& token_hash, std::int64_t now_ms) {
  std::lock_guard lock(s.m);
  std::string err;
  const Outcome o = run(s, &Sql::alive, {token_hash, now_ms}, err);
  if (!o.ok) return std::nullopt;
  return o.rows > 0;
}

// Deleting a token that has no row also counts as success.
std::string session_delete(SessionDb& s, const std::string& token_hash) {
  std::lock_guard lock(s.m);
  std::string err;
  return run(s, &Sql::remove, {token_hash}, err).ok ? std::string() : err;
}

}  // namespace lumora::service
