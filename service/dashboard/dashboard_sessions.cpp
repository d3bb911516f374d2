// Dashboard sessions over the database seam: one connection behind a mutex.
// Session statements are single-row and rare next to the statistics.
#include "dashboard/dashboard_sessions.h"

#include <mutex>
#include <vector>

#include "store/db.h"

namespace lumora::service {

namespace {
constexpr int PG_SESSION_STATEMENT_MS = 5000;

// One text for both databases, with ?N markers (db.h).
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
  DbConn c;
};

namespace {

// The rows a statement returned, or why it failed. A connection lost since
// the last use is opened again once.
Result<std::size_t> run(SessionDb& s, const char* sql, const std::vector<SqlParam>& params) {
  Result<std::size_t> out = fail("sessions: no connection");
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!s.c.ops->healthy(s.c)) {
      auto again = s.c.ops->open(s.c.target, s.c.options);
      if (!again) return again.failure();
      s.c = std::move(again).take();
    }
    std::size_t rows = 0;
    const auto ran = db_run(s.c, sql, params, [&rows](const DbRow&) -> Status {
      ++rows;
      return Done{};
    });
    if (ran) return rows;
    out = fail("sessions: " + ran.reason());
    if (s.c.fault != DbFault::replace) return out;
  }
  return out;
}

}  // namespace

void close_sessions(SessionDb* s) { delete s; }

Result<SessionDbPtr> open_sessions(const std::string& url, std::function<bool()> on_disk_full) {
  SessionDbPtr s(new SessionDb);
  DbOptions o;
  o.statement_timeout_ms = PG_SESSION_STATEMENT_MS;
  o.on_disk_full = std::move(on_disk_full);
  auto opened = db_open(parse_database_address(url), o);
  if (!opened) return opened.failure();
  s->c = std::move(opened).take();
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
