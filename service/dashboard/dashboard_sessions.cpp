// Dashboard sessions on SQLite or PostgreSQL: one connection behind a mutex.
// Session statements are single-row and rare next to the statistics.
#include "dashboard/dashboard_sessions.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <mutex>
#include <vector>

#include "store/pg_connect.h"
#include "store/sql_db.h"

namespace lumora::service {

namespace {
constexpr int PG_SESSION_STATEMENT_MS = 5000;

// One text for both databases, with ?N markers (sql_db.h).
constexpr const char* PUT_SQL =
    "INSERT INTO dashboard_sessions (token_hash, expires_at) VALUES (?1, ?2) "
    "ON CONFLICT (token_hash) DO UPDATE SET expires_at = excluded.expires_at";
constexpr const char* PRUNE_EXPIRED_SQL = "DELETE FROM dashboard_sessions WHERE expires_at <= ?1";
// Keeps the ?1 sessions that expire last. Written as NOT IN ... LIMIT rather
// than IN ... OFFSET: SQLite takes an OFFSET only after a LIMIT, and
// PostgreSQL refuses the LIMIT -1 that SQLite reads as none.
constexpr const char* PRUNE_EXCESS_SQL =
    "DELETE FROM dashboard_sessions WHERE token_hash NOT IN (SELECT token_hash FROM "
    "dashboard_sessions ORDER BY expires_at DESC LIMIT ?1)";
constexpr const char* ALIVE_SQL =
    "SELECT 1 FROM dashboard_sessions WHERE token_hash = ?1 AND expires_at > ?2";
constexpr const char* REMOVE_SQL = "DELETE FROM dashboard_sessions WHERE token_hash = ?1";

}  // namespace

struct SessionDb {
  std::mutex m;
  std::string url;
  SqliteDb lite;
  PgConn pg;
};

namespace {

// The rows a statement returned, or why it failed.
Result<std::size_t> outcome(const SqlRows& r) {
  if (!r) return fail("sessions: " + r.reason());
  return r->size();
}

Result<std::size_t> run_pg(SessionDb& s, const char* sql, const std::vector<SqlParam>& params) {
  // A connection lost since the last use is opened again once.
  Result<std::size_t> out = fail("sessions: no PostgreSQL connection");
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (Status ready = pg_keep_connected(s.pg, s.url, PG_SESSION_STATEMENT_MS); !ready)
      return ready.failure();
    out = outcome(pg_rows(s.pg.get(), sql, params));
    if (out || PQstatus(s.pg.get()) == CONNECTION_OK) return out;
  }
  return out;
}

Result<std::size_t> run(SessionDb& s, const char* sql, const std::vector<SqlParam>& params) {
  if (s.lite) return outcome(sqlite_rows(s.lite.get(), sql, params));
  return run_pg(s, sql, params);
}

}  // namespace

void close_sessions(SessionDb* s) { delete s; }

Result<SessionDbPtr> open_sessions(const std::string& url) {
  SessionDbPtr s(new SessionDb);
  const DatabaseAddress at = parse_database_address(url);
  if (at.postgresql) {
    s->url = at.target;
    auto connected = pg_connect_limited(s->url, PG_SESSION_STATEMENT_MS);
    if (!connected) return connected.failure();
    s->pg = std::move(connected).take();
  } else {
    const std::string& path = at.target;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    s->lite.reset(raw);
    if (rc != SQLITE_OK)
      return fail("cannot open SQLite database " + path + ": " +
                  (raw ? sqlite3_errmsg(raw) : "out of memory"));
    sqlite3_busy_timeout(raw, 5000);
  }
  // The table is the store's; a missing one means an unmigrated database.
  if (const auto probe = run(*s, ALIVE_SQL, {std::string(), std::int64_t{0}}); !probe) return probe.failure();
  return s;
}

Status session_put(SessionDb& s, const std::string& token_hash, std::int64_t expires_ms, std::int64_t now_ms,
                   int max_sessions) {
  std::lock_guard lock(s.m);
  for (const auto& [sql, params] :
       {std::pair{PRUNE_EXPIRED_SQL, std::vector<SqlParam>{now_ms}},
        std::pair{PRUNE_EXCESS_SQL, std::vector<SqlParam>{std::int64_t{max_sessions - 1}}},
        std::pair{PUT_SQL, std::vector<SqlParam>{token_hash, expires_ms}}}) {
    if (const auto r = run(s, sql, params); !r) return r.failure();
  }
  return Done{};
}

Result<bool> session_alive(SessionDb& s, const std::string& token_hash, std::int64_t now_ms) {
  std::lock_guard lock(s.m);
  const auto rows = run(s, ALIVE_SQL, {token_hash, now_ms});
  if (!rows) return rows.failure();
  return *rows > 0;
}

Status session_delete(SessionDb& s, const std::string& token_hash) {
  std::lock_guard lock(s.m);
  if (const auto r = run(s, REMOVE_SQL, {token_hash}); !r) return r.failure();
  return Done{};
}

}  // namespace lumora::service
