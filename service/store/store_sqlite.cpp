// SQLite store: one writer connection (used by the writer thread only) and a
// pool of reader connections. WAL lets readers run beside the writer;
// synchronous=FULL makes each COMMIT durable before it returns.
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rules/client_identity.h"
#include "store/conn_pool.h"
#include "rules/registry_rule.h"
#include "store/rollup_sql.h"
#include "store/store_backends.h"
#include "base/wall_clock.h"

namespace lumora::service {
namespace {

constexpr std::size_t at(PruneTable t) { return static_cast<std::size_t>(t); }

// A pooled reader: its connection and its prepared lookup.
struct Reader {
  SqliteDb db;
  SqliteStmt lookup;
};

Failure sqlite_failure(sqlite3* db, const char* what) {
  return fail(std::string("SQLite ") + what + ": " + sqlite3_errmsg(db));
}

Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return Done{};
  auto failed =
      fail(std::string("SQLite: ") + (msg ? msg : "error") + " in: " + std::string(sql).substr(0, 80));
  sqlite3_free(msg);
  return failed;
}

// Ends the open transaction after a failure, which stays the one reported.
void roll_back(sqlite3* db) { (void)exec(db, "ROLLBACK"); }

Result<SqliteDb> open_conn(const std::string& path, bool create) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK)
    return fail("cannot open SQLite database " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind_opt(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) bind_text(s, i, *v);
  else sqlite3_bind_null(s, i);
}
void bind_value(sqlite3_stmt* s, int i, const ColumnValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) sqlite3_bind_int64(s, i, *n);
  else if (const auto* d = std::get_if<double>(&v)) sqlite3_bind_double(s, i, *d);
  else if (const auto* t = std::get_if<std::string_view>(&v))
    sqlite3_bind_text(s, i, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
  else sqlite3_bind_null(s, i);
}

}  // namespace

struct SqliteStore {
  std::string path;
  // Declared before its statements, so that it is closed after them; a
  // clean close checkpoints the WAL into the main file.
  SqliteDb writer;
  SqliteStmt insert_measurement, upsert_vote, count_votes, get_state, put_state;
  SqliteStmt note_upload, find_upload, count_recent, note_vote_cap;
  std::array<SqliteStmt, PRUNE_TABLES.size()> prune;  // in the order of PRUNE_TABLES
  SqliteRollupStatements rollup_statements;
  ConnPool<Reader> readers;
  // Checkpoints run on their own thread and connection, so the writer's
  // commits never wait for the copy into the main file and its flush.
  std::thread checkpointer;
  std::mutex ckpt_mutex;
  std::condition_variable ckpt_cv;
  bool ckpt_stop = false;
};

namespace {

// Prepares `sql` into `st`, kept for the connection's life.
Status prepare(sqlite3* db, SqliteStmt& st, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  st.reset(raw);
  if (rc == SQLITE_OK) return Done{};
  return sqlite_failure(db, "prepare");
}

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

Status migrate(sqlite3* db) {
  if (sqlite3_create_function(db, "lumora_vote_pseudonym", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                              sql_vote_pseudonym, nullptr, nullptr) != SQLITE_OK)
    return sqlite_failure(db, "register the vote pseudonym");
  if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return begun;
  Migrator m;
  m.dialect = SqlDialect::Sqlite;
  m.exec = [db](const std::string& sql) { return exec(db, sql.c_str()); };
  // The statement is finalized as it returns: none may be running while a
  // migration drops an index.
  m.applied = [db]() -> Result<int> {
    SqliteStmt q;
    if (auto ready = prepare(db, q, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"); !ready)
      return ready.failure();
    if (sqlite3_step(q.get()) != SQLITE_ROW) return sqlite_failure(db, "schema version");
    return sqlite3_column_int(q.get(), 0);
  };
  m.count_kept_statistics = [db] { return rebuild_rollups(db, RUN_ROW_COLUMNS_BEFORE_LOADED); };
  if (auto migrated = migrate_schema(m); !migrated) {
    roll_back(db);
    return migrated;
  }
  return exec(db, "COMMIT");
}

// True when the measurement was inserted, false when the upload was stored
// before (same upload id).
Result<bool> write_measurement(SqliteStore& s, const Measurement& m) {
  sqlite3_stmt* st = s.insert_measurement.get();
  sqlite3_reset(st);
  const auto values = measurement_values(m);
  for (std::size_t i = 0; i < values.size(); ++i) bind_value(st, static_cast<int>(i + 1), values[i]);
  if (sqlite3_step(st) != SQLITE_DONE) return sqlite_failure(s.writer.get(), "insert measurement");
  const bool inserted = sqlite3_changes(s.writer.get()) == 1;
  if (!m.bssid || m.voter_key.empty()) return inserted;
  st = s.note_upload.get();
  sqlite3_reset(st);
  bind_text(st, 1, m.voter_key);
  bind_text(st, 2, *m.bssid);
  bind_text(st, 3, m.location);
  sqlite3_bind_int64(st, 4, m.received_at_ms);
  if (sqlite3_step(st) != SQLITE_DONE) return sqlite_failure(s.writer.get(), "note upload");
  return inserted;
}

// Why the client's vote breaks its rules, or none when it keeps them.
Result<std::optional<std::string>> check_vote(SqliteStore& s, const Vote& v, const VoteRules& rules) {
  sqlite3_stmt* st = s.find_upload.get();
  sqlite3_reset(st);
  bind_text(st, 1, v.voter_key);
  bind_text(st, 2, v.bssid);
  bind_text(st, 3, v.building);
  sqlite3_bind_int64(st, 4, v.received_at_ms - rules.upload_window_ms);
  int rc = sqlite3_step(st);
  const bool has_upload = rc == SQLITE_ROW;
  sqlite3_reset(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqlite_failure(s.writer.get(), "find upload");
  st = s.count_recent.get();
  sqlite3_reset(st);
  bind_text(st, 1, v.voter_key);
  sqlite3_bind_int64(st, 2, v.received_at_ms - VOTE_CAP_SPAN_MS);
  bind_text(st, 3, v.bssid);
  if (sqlite3_step(st) != SQLITE_ROW) return sqlite_failure(s.writer.get(), "count recent votes");
  const long others = static_cast<long>(sqlite3_column_int64(st, 0));
  sqlite3_reset(st);
  return vote_refusal(rules, has_upload, others);
}

Status write_vote(SqliteStore& s, const Vote& v) {
  sqlite3_stmt* st = s.note_vote_cap.get();
  sqlite3_reset(st);
  bind_text(st, 1, v.voter_key);
  bind_text(st, 2, v.bssid);
  sqlite3_bind_int64(st, 3, v.received_at_ms);
  if (sqlite3_step(st) != SQLITE_DONE) return sqlite_failure(s.writer.get(), "note vote");
  st = s.upsert_vote.get();
  sqlite3_reset(st);
  bind_text(st, 1, v.bssid);
  bind_text(st, 2, vote_pseudonym(v.voter_key, v.bssid));
  bind_text(st, 3, v.building);
  sqlite3_bind_int64(st, 4, v.received_at_ms);
  if (sqlite3_step(st) != SQLITE_DONE) return sqlite_failure(s.writer.get(), "record vote");
  std::vector<BuildingVotes> live;
  st = s.count_votes.get();
  sqlite3_reset(st);
  bind_text(st, 1, v.bssid);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    live.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                    static_cast<long>(sqlite3_column_int64(st, 1))});
  if (rc != SQLITE_DONE) return sqlite_failure(s.writer.get(), "count votes");
  std::optional<std::string> current;
  st = s.get_state.get();
  sqlite3_reset(st);
  bind_text(st, 1, v.bssid);
  if ((rc = sqlite3_step(st)) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
    current = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqlite_failure(s.writer.get(), "read registry");
  const auto next = registry_decision(live, current);
  st = s.put_state.get();
  sqlite3_reset(st);
  bind_text(st, 1, v.bssid);
  bind_opt(st, 2, next);
  sqlite3_bind_int64(st, 3, v.received_at_ms);
  if (sqlite3_step(st) != SQLITE_DONE) return sqlite_failure(s.writer.get(), "update registry");
  return Done{};
}

}  // namespace

lumora::Result<SqliteStore*> sqlite_open(const std::string& path) {
  auto* s = new SqliteStore;
  s->path = path;
  auto refuse = [s](Failure why) -> lumora::Result<SqliteStore*> {
    sqlite_close(s);
    return why;
  };
  auto writer = open_conn(path, true);
  if (!writer) return refuse(writer.failure());
  s->writer = std::move(writer).take();
  sqlite3* db = s->writer.get();
  for (const char* setting :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA wal_autocheckpoint=0"})
    if (auto set = exec(db, setting); !set) return refuse(set.failure());
  if (auto migrated = migrate(db); !migrated) return refuse(migrated.failure());
  const std::pair<SqliteStmt*, std::string> statements[] = {
      {&s->insert_measurement, insert_measurement_sql()},
      {&s->note_upload,
       "INSERT INTO uploads (voter_key, bssid, building, uploaded_at) VALUES (?1,?2,?3,?4) "
       "ON CONFLICT (voter_key, bssid, building) DO UPDATE SET "
       "uploaded_at = MAX(uploaded_at, excluded.uploaded_at)"},
      {&s->find_upload,
       "SELECT 1 FROM uploads WHERE voter_key = ?1 AND bssid = ?2 AND building = ?3 "
       "AND uploaded_at >= ?4"},
      {&s->count_recent,
       "SELECT COUNT(*) FROM vote_caps WHERE voter_key = ?1 AND voted_at > ?2 AND bssid <> ?3"},
      {&s->note_vote_cap,
       "INSERT INTO vote_caps (voter_key, bssid, voted_at) VALUES (?1,?2,?3) "
       "ON CONFLICT (voter_key, bssid) DO UPDATE SET voted_at = MAX(voted_at, excluded.voted_at)"},
      {&s->prune[at(PruneTable::VoteCaps)],
       "DELETE FROM vote_caps WHERE (voter_key, bssid) IN (SELECT voter_key, bssid "
       "FROM vote_caps WHERE voted_at < ?1 LIMIT ?2)"},
      {&s->prune[at(PruneTable::Uploads)],
       "DELETE FROM uploads WHERE (voter_key, bssid, building) IN (SELECT voter_key, "
       "bssid, building FROM uploads WHERE uploaded_at < ?1 LIMIT ?2)"},
      {&s->prune[at(PruneTable::Measurements)],
       std::string("DELETE FROM measurements WHERE id IN (SELECT id FROM measurements "
                   "WHERE received_at < ?1 ORDER BY received_at LIMIT ?2) RETURNING ") +
           RUN_ROW_COLUMNS},
      {&s->prune[at(PruneTable::Votes)],
       "DELETE FROM votes WHERE (bssid, voter) IN (SELECT v.bssid, v.voter "
       "FROM votes v WHERE v.voted_at < ?1 AND NOT EXISTS (SELECT 1 FROM registry r "
       "WHERE r.bssid = v.bssid AND r.building IS NOT NULL) LIMIT ?2)"},
      {&s->upsert_vote,
       "INSERT INTO votes (bssid, voter, building, voted_at) VALUES (?1,?2,?3,?4) "
       "ON CONFLICT (bssid, voter) DO UPDATE SET building = excluded.building, "
       "voted_at = excluded.voted_at"},
      {&s->count_votes, "SELECT building, COUNT(*) FROM votes WHERE bssid = ?1 GROUP BY building"},
      {&s->get_state, "SELECT building FROM registry WHERE bssid = ?1"},
      {&s->put_state,
       "INSERT INTO registry (bssid, building, confirmed_at, updated_at) "
       "VALUES (?1, ?2, CASE WHEN ?2 IS NULL THEN NULL ELSE ?3 END, ?3) "
       "ON CONFLICT (bssid) DO UPDATE SET "
       "confirmed_at = CASE WHEN excluded.building IS registry.building "
       "THEN registry.confirmed_at ELSE excluded.confirmed_at END, "
       "building = excluded.building, updated_at = excluded.updated_at"},
  };
  for (const auto& [slot, sql] : statements)
    if (auto ready = prepare(db, *slot, sql.c_str()); !ready) return refuse(ready.failure());
  auto checkpointing = open_conn(path, false);
  if (!checkpointing) return refuse(checkpointing.failure());
  s->checkpointer = std::thread([s, ckpt = std::move(checkpointing).take()] {
    std::unique_lock lock(s->ckpt_mutex);
    while (!s->ckpt_stop) {
      s->ckpt_cv.wait_for(lock, std::chrono::milliseconds(200));
      lock.unlock();
      sqlite3_wal_checkpoint_v2(ckpt.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  });
  return s;
}

lumora::Status sqlite_commit(SqliteStore& s, const std::vector<Write>& batch,
                             std::vector<std::optional<std::string>>* refused) {
  if (auto begun = exec(s.writer.get(), "BEGIN IMMEDIATE"); !begun) return begun;
  const BatchWriter w{
      [&](const Measurement& m) { return write_measurement(s, m); },
      [&](const Vote& v, const VoteRules& rules) { return check_vote(s, v, rules); },
      [&](const Vote& v) { return write_vote(s, v); },
  };
  RollupDelta counted;
  lumora::Status done = write_batch(w, batch, refused, counted);
  if (done) done = write_rollups(s.writer.get(), counted, s.rollup_statements);
  if (done) done = exec(s.writer.get(), "COMMIT");
  if (!done) roll_back(s.writer.get());
  return done;
}

lumora::Result<Pruned> sqlite_prune(SqliteStore& s, const Housekeeping& h, std::int64_t now_ms,
                                    std::size_t limit) {
  if (auto begun = exec(s.writer.get(), "BEGIN IMMEDIATE"); !begun) return begun.failure();
  // Runs deleted are taken out of the kept statistics in the same transaction.
  RollupDelta removed;
  const auto one = [&](PruneTable table, std::int64_t cutoff_ms, std::size_t max_rows,
                       RollupDelta& runs) -> lumora::Result<std::size_t> {
    sqlite3_stmt* q = s.prune[at(table)].get();
    sqlite3_reset(q);
    sqlite3_bind_int64(q, 1, cutoff_ms);
    sqlite3_bind_int64(q, 2, static_cast<sqlite3_int64>(max_rows));
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) add_run(runs, sqlite_run_row(q), -1);
    if (rc != SQLITE_DONE) return sqlite_failure(s.writer.get(), "prune");
    return static_cast<std::size_t>(sqlite3_changes(s.writer.get()));
  };
  auto out = prune_tables(h, now_ms, limit, removed, one);
  lumora::Status done =
      out ? write_rollups(s.writer.get(), removed, s.rollup_statements) : lumora::Status(out.failure());
  if (done) done = exec(s.writer.get(), "COMMIT");
  if (!done) {
    roll_back(s.writer.get());
    return done.failure();
  }
  return out;
}

lumora::Result<Lookup> sqlite_lookup(SqliteStore& s, const std::string& bssid) {
  Reader r = pool_take(s.readers).value_or(Reader{});
  if (!r.db) {
    auto opened = open_conn(s.path, false);
    if (!opened) return opened.failure();
    r.db = std::move(opened).take();
    if (auto ready = prepare(r.db.get(), r.lookup,
                             "SELECT building FROM registry WHERE bssid = ?1 AND building IS NOT NULL");
        !ready)
      return ready.failure();
  }
  sqlite3_stmt* q = r.lookup.get();
  lumora::Result<Lookup> out = Lookup{};
  sqlite3_reset(q);
  bind_text(q, 1, bssid);
  const int rc = sqlite3_step(q);
  if (rc == SQLITE_ROW) out = Lookup{reinterpret_cast<const char*>(sqlite3_column_text(q, 0))};
  else if (rc != SQLITE_DONE) out = sqlite_failure(r.db.get(), "lookup");
  sqlite3_reset(q);  // ends the read transaction
  pool_give_back(s.readers, std::move(r));
  return out;
}

lumora::Status sqlite_verify_rollups(SqliteStore& s) { return verify_rollups(s.writer.get()); }

void sqlite_close(SqliteStore* s) {
  if (!s) return;
  if (s->checkpointer.joinable()) {
    {
      std::lock_guard lock(s->ckpt_mutex);
      s->ckpt_stop = true;
    }
    s->ckpt_cv.notify_all();
    s->checkpointer.join();
  }
  delete s;  // the readers, then the writer's statements, then the writer
}

}  // namespace lumora::service
