// SQLite store: one writer connection (used by the writer thread only) and a
// pool of reader connections. WAL lets readers run beside the writer;
// synchronous=FULL makes each COMMIT durable before it returns.
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "registry_rule.h"
#include "store_backends.h"

namespace lumora::service {
namespace {

// Migration i brings the schema from version i to i + 1.
constexpr std::array<const char*, SCHEMA_VERSION> MIGRATIONS = {
    R"sql(
CREATE TABLE measurements (
  id INTEGER PRIMARY KEY,
  received_at INTEGER NOT NULL,
  voter_key TEXT NOT NULL,
  location TEXT NOT NULL,
  download REAL NOT NULL,
  upload REAL NOT NULL,
  latency REAL NOT NULL,
  jitter REAL NOT NULL,
  packet_loss REAL NOT NULL,
  score REAL NOT NULL,
  ssid TEXT NOT NULL,
  bssid TEXT,
  score_adjusted REAL,
  device_os TEXT,
  device_wifi_standard TEXT
);
CREATE INDEX measurements_received_at ON measurements (received_at);
CREATE INDEX measurements_location ON measurements (location, received_at);
CREATE TABLE votes (
  bssid TEXT NOT NULL,
  voter_key TEXT NOT NULL,
  building TEXT NOT NULL,
  voted_at INTEGER NOT NULL,
  PRIMARY KEY (bssid, voter_key)
) WITHOUT ROWID;
CREATE TABLE registry (
  bssid TEXT PRIMARY KEY,
  building TEXT,
  confirmed_at INTEGER,
  updated_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
    // Dashboard sessions, shared by every instance on the database: the
    // SHA-256 of the cookie's token (never the token) and its expiry (UTC ms).
    R"sql(
CREATE TABLE dashboard_sessions (
  token_hash TEXT PRIMARY KEY,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX dashboard_sessions_expires_at ON dashboard_sessions (expires_at);
)sql",
    // Each upload's id: storing a batch again adds nothing twice. Rows from
    // before have none.
    R"sql(
ALTER TABLE measurements ADD COLUMN upload_id TEXT;
CREATE UNIQUE INDEX measurements_upload_id ON measurements (upload_id);
)sql",
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Finalizes its statement at scope end; a null one is a no-op. A copy would finalize the same
// statement twice, so pass it by reference.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// The statement belongs to this connection, so the two travel through the pool together. There is
// no destructor: whoever holds a Reader must return it to the pool or close it.
struct Reader {
  sqlite3* db = nullptr;
  sqlite3_stmt* lookup = nullptr;
};

// Reads the connection's latest error, so call it before anything else runs on that connection.
std::string errmsg(sqlite3* db, const char* what) {
  return std::string("SQLite ") + what + ": " + sqlite3_errmsg(db);
}

// Runs SQL that returns no rows of interest. err is written only on failure, and the statement is
// cut to 80 characters so that a whole migration does not end up in the message.
bool exec(sqlite3* db, const char* sql, std::string& err) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  err = std::string("SQLite: ") + (msg ? msg : "error") + " in: " + std::string(sql).substr(0, 80);
  sqlite3_free(msg);
  return false;
}

// NOMUTEX turns off SQLite's own locking, so one connection must never be used by two threads at
// once. With create false a missing file is an error. A failed open can still hand back a handle,
// which has to be closed.
sqlite3* open_conn(const std::string& path, bool create, std::string& err) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    err = "cannot open SQLite database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to 5 seconds for a lock held by another connection instead of failing at once with a
  // busy error.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the string may be a temporary that is gone
// before the statement is stepped.
void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind_opt(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) bind_text(s, i, *v);
  else sqlite3_bind_null(s, i);
}
void bind_opt(sqlite3_stmt* s, int i, const std::optional<double>& v) {
  if (v) sqlite3_bind_double(s, i, *v);
  else sqlite3_bind_null(s, i);
}

}  // namespace

// The writer connection and its prepared statements carry no lock and rely on a single thread
// using them. pool_mutex guards idle_readers, and ckpt_mutex guards ckpt_stop.
struct SqliteStore {
  std::string path;
  sqlite3* writer = nullptr;
  Stmt insert_measurement, upsert_vote, count_votes, get_state, put_state;
  std::mutex pool_mutex;
  std::vector<Reader> idle_readers;
  // Checkpoints run on their own thread and connection, so the writer's
  // commits never wait for the copy into the main file and its flush.
  std::thread checkpointer;
  std::mutex ckpt_mutex;
  std::condition_variable ckpt_cv;
  bool ckpt_stop = false;
};

namespace {

bool prepare(sqlite3* db, Stmt& st, const char* sql, std::string& err) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st.s, nullptr) == SQLITE_OK)
    return true;
  err = errmsg(db, "prepare");
  return false;
}

// Brings the schema up to SCHEMA_VERSION in one transaction, so a failed step leaves the old
// version intact. BEGIN IMMEDIATE takes the write lock before the version is read; otherwise two
// processes starting together could both apply the same step.
bool migrate(sqlite3* db, std::string& err) {
  if (!exec(db, "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                "applied_at INTEGER NOT NULL)",
            err))
    return false;
  if (!exec(db, "BEGIN IMMEDIATE", err)) return false;
  Stmt q;
  if (!prepare(db, q, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations", err)) {
    exec(db, "ROLLBACK", err);
    return false;
  }
  // An aggregate without GROUP BY yields one row even on an empty table, where COALESCE turns the
  // null into version 0.
  sqlite3_step(q.s);
  const int have = sqlite3_column_int(q.s, 0);
  if (have > SCHEMA_VERSION) {
    exec(db, "ROLLBACK", err);
    err = "database schema version " + std::to_string(have) + " is newer than this program's " +
          std::to_string(SCHEMA_VERSION);
    return false;
  }
  // From version 1 to 3, for example, this runs entries 1 and 2 and records them as versions 2 and
  // 3.
  for (int v = have; v < SCHEMA_VERSION; ++v) {
    const std::string rec = "INSERT INTO schema_migrations VALUES (" + std::to_string(v + 1) +
                            ", " + std::to_string(now_ms()) + ")";
    if (!exec(db, MIGRATIONS[static_cast<std::size_t>(v)], err) || !exec(db, rec.c_str(), err)) {
      // The rollback gets its own string so that it cannot overwrite the error that caused it.
      std::string ignored;
      exec(db, "ROLLBACK", ignored);
      return false;
    }
  }
  return exec(db, "COMMIT", err);
}

// The statement is reused for each row, and SQLite refuses to bind to one that has been stepped
// but not reset. Every parameter is bound on each call, nulls included, because a reset keeps the
// old values.
bool write_measurement(SqliteStore& s, const Measurement& m, std::string& err) {
  sqlite3_stmt* st = s.insert_measurement.s;
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, m.received_at_ms);
  bind_text(st, 2, m.voter_key);
  bind_text(st, 3, m.location);
  sqlite3_bind_double(st, 4, m.download);
  sqlite3_bind_double(st, 5, m.upload);
  sqlite3_bind_double(st, 6, m.latency);
  sqlite3_bind_double(st, 7, m.jitter);
  sqlite3_bind_double(st, 8, m.packet_loss);
  sqlite3_bind_double(st, 9, m.score);
  bind_text(st, 10, m.ssid);
  bind_opt(st, 11, m.bssid);
  bind_opt(st, 12, m.score_adjusted);
  bind_opt(st, 13, m.device_os);
  bind_opt(st, 14, m.device_wifi_standard);
  // An empty id is stored as NULL. The unique index allows many NULLs, while a second empty string
  // would count as a duplicate and be dropped.
  bind_opt(st, 15, m.upload_id.empty() ? std::nullopt : std::optional<std::string>(m.upload_id));
  // A row skipped because its upload_id is already stored also ends in SQLITE_DONE, so a repeated
  // upload succeeds without adding anything.
  if (sqlite3_step(st) != SQLITE_DONE) {
    err = errmsg(s.writer, "insert measurement");
    return false;
  }
  return true;
}

// Stores the vote, then recomputes the registry entry of its bssid from all votes for it. Must run
// inside the caller's transaction, so that vote and entry change together. A voter has one vote
// per bssid: voting again for another building moves the vote, lowering one count and raising the
// other.
bool write_vote(SqliteStore& s, const Vote& v, std::string& err) {
  sqlite3_stmt* st = s.upsert_vote.s;
  sqlite3_reset(st);
  bind_text(st, 1, v.bssid);
  bind_text(st, 2, v.voter_key);
  bind_text(st, 3, v.building);
  sqlite3_bind_int64(st, 4, v.received_at_ms);
  if (sqlite3_step(st) != SQLITE_DONE) {
    err = errmsg(s.writer, "record vote");
    return false;
  }
  // The same connection sees its own uncommitted rows, so these counts already include the vote
  // just written.
  std::vector<BuildingVotes> live;
  st = s.count_votes.s;
  sqlite3_reset(st);
  bind_text(st, 1, v.bssid);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    live.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                    static_cast<long>(sqlite3_column_int64(st, 1))});
  if (rc != SQLITE_DONE) {
    err = errmsg(s.writer, "count votes");
    return false;
  }
  // Stays empty both when the bssid has no registry row and when its row has a null building.
  std::optional<std::string> current;
  st = s.get_state.s;
  sqlite3_reset(st);
  bind_text(st, 1, v.bssid);
  if ((rc = sqlite3_step(st)) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
    current = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    err = errmsg(s.writer, "read registry");
    return false;
  }
  const auto next = registry_decision(live, current);
  // The upsert keeps confirmed_at while the building is unchanged. If A was confirmed at 1000 and
  // a vote at 5000 leaves A in place, confirmed_at stays 1000 and updated_at becomes 5000; a
  // change to B sets both to 5000. With no building confirmed_at is null.
  st = s.put_state.s;
  sqlite3_reset(st);
  bind_text(st, 1, v.bssid);
  bind_opt(st, 2, next);
  sqlite3_bind_int64(st, 3, v.received_at_ms);
  if (sqlite3_step(st) != SQLITE_DONE) {
    err = errmsg(s.writer, "update registry");
    return false;
  }
  return true;
}

}  // namespace

// On success the caller owns the store and must release it with sqlite_close. Every failure goes
// through fail, which closes whatever has been opened so far and returns the current err.
std::variant<SqliteStore*, std::string> sqlite_open(const std::string& path) {
  std::string err;
  auto* s = new SqliteStore;
  s->path = path;
  s->writer = open_conn(path, true, err);
  auto fail = [&]() -> std::variant<SqliteStore*, std::string> {
    sqlite_close(s);
    return err;
  };
  if (!s->writer) return fail();
  // These settings must precede the first commit. Turning automatic checkpoints off keeps that
  // work out of the writer's COMMIT and leaves it to the thread started below.
  if (!exec(s->writer, "PRAGMA journal_mode=WAL", err) ||
      !exec(s->writer, "PRAGMA synchronous=FULL", err) ||
      !exec(s->writer, "PRAGMA wal_autocheckpoint=0", err) || !migrate(s->writer, err))
    return fail();
  // Preparing checks that tables and columns exist, so it has to follow the migrations.
  if (!prepare(s->writer, s->insert_measurement,
               "INSERT INTO measurements (received_at, voter_key, location, download, upload, "
               "latency, jitter, packet_loss, score, ssid, bssid, score_adjusted, device_os, "
               "device_wifi_standard, upload_id) "
               "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) "
               "ON CONFLICT (upload_id) DO NOTHING",
               err) ||
      !prepare(s->writer, s->upsert_vote,
               "INSERT INTO votes (bssid, voter_key, building, voted_at) VALUES (?1,?2,?3,?4) "
               "ON CONFLICT (bssid, voter_key) DO UPDATE SET building = excluded.building, "
               "voted_at = excluded.voted_at",
               err) ||
      !prepare(s->writer, s->count_votes,
               "SELECT building, COUNT(*) FROM votes WHERE bssid = ?1 GROUP BY building", err) ||
      !prepare(s->writer, s->get_state, "SELECT building FROM registry WHERE bssid = ?1", err) ||
      !prepare(s->writer, s->put_state,
               "INSERT INTO registry (bssid, building, confirmed_at, updated_at) "
               "VALUES (?1, ?2, CASE WHEN ?2 IS NULL THEN NULL ELSE ?3 END, ?3) "
               "ON CONFLICT (bssid) DO UPDATE SET "
               "confirmed_at = CASE WHEN excluded.building IS registry.building "
               "THEN registry.confirmed_at ELSE excluded.confirmed_at END, "
               "building = excluded.building, updated_at = excluded.updated_at",
               err))
    return fail();
  sqlite3* ckpt = open_conn(path, false, err);
  if (!ckpt) return fail();
  // Checkpoints about every 200 ms, or sooner when woken. The mutex is released during the
  // checkpoint so that sqlite_close can set the stop flag meanwhile. PASSIVE mode does not wait
  // for readers or the writer; what it cannot copy is left for a later round, which is why its
  // result is ignored.
  s->checkpointer = std::thread([s, ckpt] {
    std::unique_lock lock(s->ckpt_mutex);
    while (!s->ckpt_stop) {
      s->ckpt_cv.wait_for(lock, std::chrono::milliseconds(200));
      lock.unlock();
      sqlite3_wal_checkpoint_v2(ckpt, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
    sqlite3_close(ckpt);
  });
  return s;
}

// All or nothing: if the second of three writes fails, the first is undone and the third is not
// tried. Returns an empty string once the batch is committed. Call it from one thread only, as it
// uses the writer connection.
std::string sqlite_commit(SqliteStore& s, const std::vector<Write>& batch) {
  std::string err;
  if (!exec(s.writer, "BEGIN IMMEDIATE", err)) return err;
  for (const auto& w : batch) {
    const bool ok = std::holds_alternative<Measurement>(w)
                        ? write_measurement(s, std::get<Measurement>(w), err)
                        : write_vote(s, std::get<Vote>(w), err);
    if (!ok) {
      std::string ignored;
      exec(s.writer, "ROLLBACK", ignored);
      return err;
    }
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, so it is
  // rolled back. If SQLite has already ended it, the rollback's own error is dropped.
  if (!exec(s.writer, "COMMIT", err)) {
    std::string ignored;
    exec(s.writer, "ROLLBACK", ignored);
    return err;
  }
  return {};
}

// The pool lock is held only to take and return a reader, so lookups run in parallel. A new
// connection is opened when none is idle, so the pool grows to the highest number of lookups that
// ran at once.
Lookup sqlite_lookup(SqliteStore& s, const std::string& bssid) {
  Reader r;
  {
    std::lock_guard lock(s.pool_mutex);
    if (!s.idle_readers.empty()) {
      r = s.idle_readers.back();
      s.idle_readers.pop_back();
    }
  }
  std::string err;
  if (!r.db) {
    r.db = open_conn(s.path, false, err);
    if (!r.db) return {std::nullopt, err};
    if (sqlite3_prepare_v3(r.db,
                           "SELECT building FROM registry WHERE bssid = ?1 AND building IS NOT NULL",
                           -1, SQLITE_PREPARE_PERSISTENT, &r.lookup, nullptr) != SQLITE_OK) {
      // The message is copied out before the close, which invalidates the connection it comes
      // from.
      Lookup out{std::nullopt, errmsg(r.db, "prepare lookup")};
      sqlite3_close(r.db);
      return out;
    }
  }
  Lookup out;
  sqlite3_reset(r.lookup);
  bind_text(r.lookup, 1, bssid);
  const int rc = sqlite3_step(r.lookup);
  // No row is a normal answer: building and error both stay empty. The text is copied into out
  // here because the reset below invalidates SQLite's pointer.
  if (rc == SQLITE_ROW)
    out.building = reinterpret_cast<const char*>(sqlite3_column_text(r.lookup, 0));
  else if (rc != SQLITE_DONE)
    out.error = errmsg(r.db, "lookup");
  // An open read would also keep checkpoints from getting past its snapshot.
  sqlite3_reset(r.lookup);  // ends the read transaction
  std::lock_guard lock(s.pool_mutex);
  s.idle_readers.push_back(r);
  return out;
}

// Also accepts a store that sqlite_open only partly built. No lookup or commit may be running:
// only idle readers are closed here. The checkpointer is joined first because it uses the store's
// mutex, and statements are finalized before their connection because sqlite3_close refuses while
// any remain.
void sqlite_close(SqliteStore* s) {
  if (!s) return;
  // Not joinable when opening failed before the thread was started.
  if (s->checkpointer.joinable()) {
    {
      std::lock_guard lock(s->ckpt_mutex);
      s->ckpt_stop = true;
    }
    s->ckpt_cv.notify_all();
    s->checkpointer.join();
  }
  for (auto& r : s->idle_readers) {
    sqlite3_finalize(r.lookup);
    sqlite3_close(r.db);
  }
  // The pointers are cleared so that the Stmt destructors run by the delete below do not finalize
  // them again.
  for (Stmt* st : {&s->insert_measurement, &s->upsert_vote, &s->count_votes, &s->get_state,
                   &s->put_state}) {
    sqlite3_finalize(st->s);
    st->s = nullptr;
  }
  if (s->writer) {
    // A clean close checkpoints the WAL into the main file.
    sqlite3_close(s->writer);
  }
  delete s;
}

}  // namespace lumora::service
