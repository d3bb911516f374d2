// PostgreSQL store: one writer connection (the writer thread) and a pool of
// reader connections. Several service instances may share the database:
// a vote locks its BSSID's registry row, so concurrent votes for one BSSID
// from different instances are applied one after the other.
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>

#include "rules/client_identity.h"
#include "store/conn_pool.h"
#include "store/pg_connect.h"
#include "rules/registry_rule.h"
#include "store/rollup_sql.h"
#include "store/store.h"
#include "store/store_backends.h"
#include "base/wall_clock.h"

namespace lumora::service {
namespace {

// Prepared statements of the writer connection.
struct Prepared {
  const char* name;
  std::string sql;
};
const std::array<Prepared, 14> WRITER_STATEMENTS = {{
    {"insert_measurement", pg_markers(insert_measurement_sql())},
    {"note_upload",
     "INSERT INTO uploads (voter_key, bssid, building, uploaded_at) VALUES ($1,$2,$3,$4) "
     "ON CONFLICT (voter_key, bssid, building) DO UPDATE SET "
     "uploaded_at = GREATEST(uploads.uploaded_at, EXCLUDED.uploaded_at)"},
    {"find_upload",
     "SELECT 1 FROM uploads WHERE voter_key = $1 AND bssid = $2 AND building = $3 "
     "AND uploaded_at >= $4::bigint"},
    {"count_recent",
     "SELECT COUNT(*) FROM vote_caps WHERE voter_key = $1 AND voted_at > $2::bigint AND bssid <> $3"},
    {"note_vote_cap",
     "INSERT INTO vote_caps (voter_key, bssid, voted_at) VALUES ($1,$2,$3) "
     "ON CONFLICT (voter_key, bssid) DO UPDATE SET "
     "voted_at = GREATEST(vote_caps.voted_at, EXCLUDED.voted_at)"},
    {"prune_vote_caps",
     "DELETE FROM vote_caps WHERE ctid IN (SELECT ctid FROM vote_caps WHERE voted_at < $1::bigint "
     "LIMIT $2::bigint)"},
    {"prune_uploads",
     "DELETE FROM uploads WHERE ctid IN (SELECT ctid FROM uploads WHERE uploaded_at < $1::bigint "
     "LIMIT $2::bigint)"},
    {"prune_measurements",
     "DELETE FROM measurements WHERE id IN (SELECT id FROM measurements "
     "WHERE received_at < $1::bigint ORDER BY received_at LIMIT $2::bigint) RETURNING " +
         std::string(RUN_ROW_COLUMNS)},
    {"prune_votes",
     "DELETE FROM votes WHERE ctid IN (SELECT v.ctid FROM votes v WHERE v.voted_at < $1::bigint "
     "AND NOT EXISTS (SELECT 1 FROM registry r WHERE r.bssid = v.bssid AND r.building IS NOT NULL) "
     "LIMIT $2::bigint)"},
    {"ensure_state",
     "INSERT INTO registry (bssid, building, confirmed_at, updated_at) VALUES ($1, NULL, NULL, $2) "
     "ON CONFLICT (bssid) DO NOTHING"},
    {"lock_state", "SELECT building FROM registry WHERE bssid = $1 FOR UPDATE"},
    {"upsert_vote",
     "INSERT INTO votes (bssid, voter, building, voted_at) VALUES ($1,$2,$3,$4) "
     "ON CONFLICT (bssid, voter) DO UPDATE SET building = EXCLUDED.building, "
     "voted_at = EXCLUDED.voted_at"},
    {"count_votes", "SELECT building, COUNT(*) FROM votes WHERE bssid = $1 GROUP BY building"},
    {"put_state",
     "UPDATE registry SET confirmed_at = CASE WHEN building IS NOT DISTINCT FROM $2::text "
     "THEN confirmed_at WHEN $2::text IS NULL THEN NULL ELSE $3::bigint END, "
     "building = $2::text, updated_at = $3::bigint WHERE bssid = $1"},
}};
// The prune statements above, in the order of PRUNE_TABLES.
constexpr std::array<const char*, PRUNE_TABLES.size()> PRUNE_STATEMENTS = {
    "prune_uploads", "prune_measurements", "prune_votes", "prune_vote_caps"};
constexpr const char* LOOKUP_SQL = "SELECT building FROM registry WHERE bssid = $1 AND building IS NOT NULL";
// Serialises migrations of instances that start together.
constexpr const char* MIGRATION_LOCK = "SELECT pg_advisory_lock(72410931)";
constexpr const char* MIGRATION_UNLOCK = "SELECT pg_advisory_unlock(72410931)";

bool ok(const PgResult& r) {
  const auto st = PQresultStatus(r.get());
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

std::string sqlstate(const PgResult& r) {
  const char* s = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
  return s ? s : "";
}

std::string conn_error(PGconn* c, const char* what) {
  std::string m = PQerrorMessage(c);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return std::string("PostgreSQL ") + what + ": " + m;
}

std::string num(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// Parameters as text; nullopt is SQL NULL.
struct Params {
  std::vector<std::optional<std::string>> values;
  void add(std::optional<std::string> v) { values.push_back(std::move(v)); }
  void add_value(const ColumnValue& v) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) values.emplace_back(std::to_string(*n));
    else if (const auto* d = std::get_if<double>(&v)) values.emplace_back(num(*d));
    else if (const auto* t = std::get_if<std::string_view>(&v)) values.emplace_back(std::string(*t));
    else values.emplace_back(std::nullopt);
  }
  PgResult run(PGconn* c, const char* stmt) const {
    std::vector<const char*> p;
    for (const auto& v : values) p.push_back(v ? v->c_str() : nullptr);
    return PgResult(PQexecPrepared(c, stmt, static_cast<int>(p.size()), p.data(), nullptr, nullptr, 0));
  }
};

// Statement time limits: a batch's statement each, and a lookup (a client
// waits for it).
constexpr int WRITER_STATEMENT_MS = 15000;
constexpr int READER_STATEMENT_MS = 5000;

std::function<void(int)>& commit_sent_hook() {
  static std::function<void(int)> hook;
  return hook;
}

Failure conn_failure(PGconn* c, const char* what) { return fail(conn_error(c, what)); }

// COMMIT, sent and then awaited, so that a test can cut the connection in
// between. On failure the outcome is unknown.
Status commit(PGconn* c) {
  if (!PQsendQuery(c, "COMMIT")) return conn_failure(c, "COMMIT");
  if (const auto& hook = commit_sent_hook()) hook(PQsocket(c));
  bool committed = true;
  bool any = false;
  while (const PgResult r{PQgetResult(c)}) {
    any = true;
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) committed = false;
  }
  if (!committed || !any) return conn_failure(c, "COMMIT");
  return Done{};
}

Status prepare_writer(PGconn* c) {
  for (const auto& p : WRITER_STATEMENTS) {
    if (!ok(PgResult(PQprepare(c, p.name, p.sql.c_str(), 0, nullptr)))) return conn_failure(c, p.name);
  }
  return prepare_rollup_statements(c);
}

// Its failure carries no SQLSTATE: a writer treats it as a lost connection.
Status exec(PGconn* c, const char* sql) {
  if (ok(PgResult(PQexec(c, sql)))) return Done{};
  return conn_failure(c, "exec");
}

// Ends the open transaction after a failure, which stays the one reported.
void roll_back(PGconn* c) { (void)exec(c, "ROLLBACK"); }

Status migrate(PGconn* c) {
  if (auto locked = exec(c, MIGRATION_LOCK); !locked) return locked;
  Migrator m;
  m.dialect = SqlDialect::Postgres;
  m.exec = [c](const std::string& sql) { return exec(c, sql.c_str()); };
  m.applied = [c]() -> Result<int> {
    const PgResult r(PQexec(c, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
    if (!ok(r)) return conn_failure(c, "schema version");
    return std::atoi(PQgetvalue(r.get(), 0, 0));
  };
  m.count_kept_statistics = [c] { return rebuild_rollups(c, RUN_ROW_COLUMNS_BEFORE_LOADED); };
  m.transaction_per_step = true;
  const Status done = migrate_schema(m);
  (void)exec(c, MIGRATION_UNLOCK);
  return done;
}

}  // namespace

struct PgStore {
  std::string url;
  PgConn writer;
  ConnPool<PgConn> readers;
};

namespace {

// Runs one statement, its answer into `keep` when given. A failure carries
// the SQLSTATE, empty when the connection failed rather than the server.
Status step(PGconn* c, const Params& p, const char* stmt, PgResult* keep = nullptr) {
  PgResult r = p.run(c, stmt);
  if (!ok(r)) return Failure{conn_error(c, stmt), sqlstate(r)};
  if (keep) *keep = std::move(r);
  return Done{};
}

// Why the client's vote breaks its rules, or none when it keeps them.
Result<std::optional<std::string>> check_vote(PGconn* c, const Vote& v, const VoteRules& rules) {
  Params up;
  up.add(v.voter_key);
  up.add(v.bssid);
  up.add(v.building);
  up.add(std::to_string(v.received_at_ms - rules.upload_window_ms));
  Params recent;
  recent.add(v.voter_key);
  recent.add(std::to_string(v.received_at_ms - VOTE_CAP_SPAN_MS));
  recent.add(v.bssid);
  PgResult found, count;
  if (auto found_ok = step(c, up, "find_upload", &found); !found_ok) return found_ok.failure();
  if (auto count_ok = step(c, recent, "count_recent", &count); !count_ok) return count_ok.failure();
  return vote_refusal(rules, PQntuples(found.get()) > 0, std::atol(PQgetvalue(count.get(), 0, 0)));
}

// True when the measurement was inserted, false when the upload was stored
// before (same upload id).
Result<bool> write_measurement(PGconn* c, const Measurement& m) {
  Params p;
  for (const ColumnValue& v : measurement_values(m)) p.add_value(v);
  PgResult inserted;
  if (auto done = step(c, p, "insert_measurement", &inserted); !done) return done.failure();
  const bool stored = std::string_view(PQcmdTuples(inserted.get())) == "1";
  if (!m.bssid || m.voter_key.empty()) return stored;
  Params u;
  u.add(m.voter_key);
  u.add(m.bssid);
  u.add(m.location);
  u.add(std::to_string(m.received_at_ms));
  if (auto noted = step(c, u, "note_upload"); !noted) return noted.failure();
  return stored;
}

Status write_vote(PGconn* c, const Vote& v) {
  const std::string at = std::to_string(v.received_at_ms);
  Params ensure;
  ensure.add(v.bssid);
  ensure.add(at);
  Params one;
  one.add(v.bssid);
  Params vote;
  vote.add(v.bssid);
  vote.add(vote_pseudonym(v.voter_key, v.bssid));
  vote.add(v.building);
  vote.add(at);
  Params cap;
  cap.add(v.voter_key);
  cap.add(v.bssid);
  cap.add(at);
  PgResult state_row, counts;
  Status done = step(c, cap, "note_vote_cap");
  if (done) done = step(c, ensure, "ensure_state");
  if (done) done = step(c, one, "lock_state", &state_row);
  if (done) done = step(c, vote, "upsert_vote");
  if (done) done = step(c, one, "count_votes", &counts);
  if (!done) return done;
  std::optional<std::string> current;
  if (PQntuples(state_row.get()) == 1 && !PQgetisnull(state_row.get(), 0, 0))
    current = PQgetvalue(state_row.get(), 0, 0);
  std::vector<BuildingVotes> live;
  for (int i = 0; i < PQntuples(counts.get()); ++i)
    live.push_back({PQgetvalue(counts.get(), i, 0), std::atol(PQgetvalue(counts.get(), i, 1))});
  Params put;
  put.add(v.bssid);
  put.add(registry_decision(live, current));
  put.add(at);
  return step(c, put, "put_state");
}

}  // namespace

Result<PgStore*> pg_open(const std::string& url) {
  auto connected = pg_connect_limited(url, WRITER_STATEMENT_MS);
  if (!connected) return connected.failure();
  auto* s = new PgStore;
  s->url = url;
  s->writer = std::move(connected).take();
  Status ready = migrate(s->writer.get());
  if (ready) ready = prepare_writer(s->writer.get());
  if (!ready) {
    pg_close(s);
    return ready.failure();
  }
  return s;
}

Status pg_commit(PgStore& s, const std::vector<Write>& batch,
                 std::vector<std::optional<std::string>>* refused) {
  Status last = fail("PostgreSQL: the batch was not written");
  // Deadlocks between instances and lost connections are retried a few times.
  // A connection lost at COMMIT leaves its outcome unknown: the batch may
  // have been stored. Storing it again is harmless: a measurement already
  // there is skipped by its upload id, and a vote applied again changes
  // nothing.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (Status ready = pg_keep_connected(s.writer, s.url, WRITER_STATEMENT_MS, prepare_writer); !ready) {
      last = ready;
      std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt));
      continue;
    }
    PGconn* c = s.writer.get();
    Status done = exec(c, "BEGIN");
    // A batch with runs takes the kept statistics' lock first, before any
    // registry row: instances then never wait on each other in a cycle.
    const bool has_runs = std::any_of(batch.begin(), batch.end(),
                                      [](const Write& w) { return std::holds_alternative<Measurement>(w); });
    if (done && has_runs) done = exec(c, ROLLUP_WRITE_LOCK);
    if (refused) refused->assign(batch.size(), std::nullopt);
    const BatchWriter w{
        [c](const Measurement& m) { return write_measurement(c, m); },
        [c](const Vote& v, const VoteRules& rules) { return check_vote(c, v, rules); },
        [c](const Vote& v) { return write_vote(c, v); },
    };
    RollupDelta counted;
    if (done) done = write_batch(w, batch, refused, counted);
    if (done) done = write_rollups(c, counted);
    if (done) done = commit(c);
    if (done) return done;
    last = done;
    // An error without a SQLSTATE came from the connection, not the server
    // (libpq may still call such a connection OK): it is replaced.
    const std::string& state = done.failure().code;
    if (state.empty()) {
      s.writer.reset();
      continue;
    }
    roll_back(c);
    const bool retry = state == "40P01" || state == "40001";
    if (!retry) return done;
  }
  return last;
}

Result<Pruned> pg_prune(PgStore& s, const Housekeeping& h, std::int64_t now_ms, std::size_t limit) {
  // A hung server must not hold the single writer: a lost connection is
  // replaced with the time limits in place.
  if (auto ready = pg_keep_connected(s.writer, s.url, WRITER_STATEMENT_MS, prepare_writer); !ready)
    return ready.failure();
  PGconn* c = s.writer.get();
  if (auto begun = exec(c, "BEGIN"); !begun) return begun.failure();
  if (h.retention_ms > 0) {
    if (auto locked = exec(c, ROLLUP_WRITE_LOCK); !locked) {
      roll_back(c);
      return locked.failure();
    }
  }
  // Runs deleted are taken out of the kept statistics in the same transaction.
  RollupDelta removed;
  const auto one = [&](PruneTable table, std::int64_t cutoff_ms, std::size_t max_rows,
                       RollupDelta& runs) -> Result<std::size_t> {
    Params p;
    p.add(std::to_string(cutoff_ms));
    p.add(std::to_string(max_rows));
    PgResult r;
    if (auto pruned = step(c, p, PRUNE_STATEMENTS[static_cast<std::size_t>(table)], &r); !pruned)
      return pruned.failure();
    for (int i = 0; i < PQntuples(r.get()); ++i) add_run(runs, pg_run_row(r.get(), i), -1);
    return static_cast<std::size_t>(std::strtoull(PQcmdTuples(r.get()), nullptr, 10));
  };
  auto out = prune_tables(h, now_ms, limit, removed, one);
  Status done = out ? write_rollups(c, removed) : Status(out.failure());
  if (done) done = exec(c, "COMMIT");
  if (!done) {
    roll_back(c);
    return done.failure();
  }
  return out;
}

Result<Lookup> pg_lookup(PgStore& s, const std::string& bssid) {
  PgConn c = pool_take(s.readers).value_or(PgConn{});
  if (!c) {
    auto connected = pg_connect_limited(s.url, READER_STATEMENT_MS);
    if (!connected) return connected.failure();
    c = std::move(connected).take();
    if (!ok(PgResult(PQprepare(c.get(), "lookup", LOOKUP_SQL, 0, nullptr))))
      return conn_failure(c.get(), "prepare lookup");
  }
  const char* param = bssid.c_str();
  const PgResult r(PQexecPrepared(c.get(), "lookup", 1, &param, nullptr, nullptr, 0));
  // A broken reader is dropped (closed as `c` goes), not pooled.
  if (!ok(r)) return conn_failure(c.get(), "lookup");
  Lookup out;
  if (PQntuples(r.get()) == 1) out.building = PQgetvalue(r.get(), 0, 0);
  pool_give_back(s.readers, std::move(c));
  return out;
}

void set_pg_commit_sent_hook(std::function<void(int socket)> hook) { commit_sent_hook() = std::move(hook); }

Status pg_verify_rollups(PgStore& s) { return verify_rollups(s.writer.get()); }

Result<std::string> pg_writer_statement_timeout(PgStore& s) {
  if (!s.writer) return fail("no writer connection");
  const PgResult r(PQexec(s.writer.get(), "SHOW statement_timeout"));
  if (!ok(r)) return conn_failure(s.writer.get(), "show statement_timeout");
  return std::string(PQgetvalue(r.get(), 0, 0));
}

void pg_close(PgStore* s) { delete s; }

}  // namespace lumora::service
