// Dashboard sessions on SQLite or PostgreSQL: one connection behind a mutex.
// Session statements are single-row and rare next to the statistics.
#include "store_sessions.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <mutex>
#include <vector>

#include "pg_connect.h"

namespace lumora::service {

namespace {
constexpr int PG_SESSION_STATEMENT_MS = 5000;

struct Sql {
  const char* put;
  const char* prune_expired;
  const char* prune_excess;
  const char* alive;
  const char* remove;
};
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

using Param = std::variant<std::int64_t, std::string>;

// Rows returned, or nullopt with `err` set.
struct Outcome {
  bool ok = false;
  int rows = 0;
};
}  // namespace

struct SessionDb {
  std::mutex m;
  std::string url;
  sqlite3* lite = nullptr;
  PGconn* pg = nullptr;
};

namespace {

Outcome run_sqlite(sqlite3* db, const char* sql, const std::vector<Param>& params, std::string& err) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    err = std::string("SQLite sessions: ") + sqlite3_errmsg(db);
    return {};
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(st, idx, *n);
    else {
      const auto& s = std::get<std::string>(params[i]);
      sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
  }
  Outcome out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++out.rows;
  out.ok = rc == SQLITE_DONE;
  if (!out.ok) err = std::string("SQLite sessions: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return out;
}

Outcome run_pg(SessionDb& s, const char* sql, const std::vector<Param>& params, std::string& err) {
  std::vector<std::string> text;
  for (const auto& p : params)
    text.push_back(std::holds_alternative<std::int64_t>(p) ? std::to_string(std::get<std::int64_t>(p))
                                                           : std::get<std::string>(p));
  std::vector<const char*> values;
  for (const auto& t : text) values.push_back(t.c_str());
  // A connection lost since the last use is opened again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!s.pg || PQstatus(s.pg) != CONNECTION_OK) {
      if (s.pg) PQfinish(s.pg);
      s.pg = pg_connect_limited(s.url, PG_SESSION_STATEMENT_MS, err);
      if (!s.pg) return {};
    }
    PGresult* r = PQexecParams(s.pg, sql, static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    const auto st = PQresultStatus(r);
    Outcome out{st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK, 0};
    if (out.ok) out.rows = PQntuples(r);
    PQclear(r);
    if (out.ok) return out;
    err = std::string("PostgreSQL sessions: ") + PQerrorMessage(s.pg);
    while (!err.empty() && err.back() == '\n') err.pop_back();
    if (PQstatus(s.pg) == CONNECTION_OK) return {};
  }
  return {};
}

Outcome run(SessionDb& s, const char* Sql::*which, const std::vector<Param>& params, std::string& err) {
  if (s.lite) return run_sqlite(s.lite, SQLITE_SQL.*which, params, err);
  return run_pg(s, PG_SQL.*which, params, err);
}

}  // namespace

void close_sessions(SessionDb* s) {
  if (!s) return;
  if (s->lite) sqlite3_close(s->lite);
  if (s->pg) PQfinish(s->pg);
  delete s;
}

std::variant<SessionDbPtr, std::string> open_sessions(const std::string& url) {
  SessionDbPtr s(new SessionDb);
  std::string err;
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
    s->url = url;
    s->pg = pg_connect_limited(url, PG_SESSION_STATEMENT_MS, err);
    if (!s->pg) return err;
  } else {
    const std::string path = url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url;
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

std::optional<bool> session_alive(SessionDb& s, const std::string& token_hash, std::int64_t now_ms) {
  std::lock_guard lock(s.m);
  std::string err;
  const Outcome o = run(s, &Sql::alive, {token_hash, now_ms}, err);
  if (!o.ok) return std::nullopt;
  return o.rows > 0;
}

std::string session_delete(SessionDb& s, const std::string& token_hash) {
  std::lock_guard lock(s.m);
  std::string err;
  return run(s, &Sql::remove, {token_hash}, err).ok ? std::string() : err;
}

}  // namespace lumora::service
