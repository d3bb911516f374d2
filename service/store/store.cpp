#include "store/store.h"

#include <boost/asio/post.hpp>
#include <atomic>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include "store/db.h"
#include "store/rollup_sql.h"
#include "store/schema.h"
#include "store/store_backends.h"
#include "base/log_escape.h"
#include "base/wall_clock.h"
#include "store/store_writes.h"

namespace lumora::service {

namespace {
// Lookups in flight at once, each on its own pooled connection. A
// PostgreSQL lookup mostly waits for its round trip, so more threads than
// cores pay; a SQLite one reads its page cache and needs few.
constexpr std::size_t PG_READER_THREADS = 4;
constexpr std::size_t SQLITE_READER_THREADS = 2;

// Statement time limits on PostgreSQL: a batch's statement each, and a
// lookup (a client waits for it).
constexpr int WRITER_STATEMENT_MS = 15000;
constexpr int READER_STATEMENT_MS = 5000;
// Tries of a batch: a lost race between instances or a lost connection is
// tried again a few times. A connection lost at COMMIT leaves its outcome
// unknown: the batch may have been stored. Storing it again is harmless: a
// measurement already there is skipped by its upload id, and a vote applied
// again changes nothing.
constexpr int BATCH_ATTEMPTS = 4;

constexpr const char* LOOKUP_SQL = "SELECT building FROM registry WHERE bssid = ?1 AND building IS NOT NULL";

ColumnValue column_value(double v) { return ColumnValue(v); }
ColumnValue column_value(const std::string& v) { return ColumnValue(std::string_view(v)); }
template <class T>
ColumnValue column_value(const std::optional<T>& v) {
  return v ? column_value(*v) : ColumnValue();
}
}  // namespace

std::string measurement_columns() {
  std::string list = "received_at, upload_id";
  for (const RunMember& r : RUN_MEMBERS) list += ", " + std::string(r.column);
  return list + ", client_tag";
}

std::array<ColumnValue, MEASUREMENT_COLUMN_COUNT> measurement_values(const Measurement& m) {
  std::array<ColumnValue, MEASUREMENT_COLUMN_COUNT> out;
  out[0] = ColumnValue(m.received_at_ms);
  out[1] = m.upload_id.empty() ? ColumnValue() : ColumnValue(std::string_view(m.upload_id));
  std::size_t i = 2;
  for_each_member(m, [&](const RunMember&, const auto& v) { out[i++] = column_value(v); });
  out[i] = m.client_tag.empty() ? ColumnValue() : ColumnValue(std::string_view(m.client_tag));
  return out;
}

std::string insert_measurement_sql() {
  std::string markers;
  for (std::size_t i = 1; i <= MEASUREMENT_COLUMN_COUNT; ++i)
    markers += (i > 1 ? ",?" : "?") + std::to_string(i);
  return "INSERT INTO measurements (" + measurement_columns() + ") VALUES (" + markers +
         ") ON CONFLICT (upload_id) DO NOTHING";
}

lumora::Status write_batch(const BatchWriter& w, const std::vector<Write>& batch,
                           std::vector<std::optional<std::string>>* refused, RollupDelta& counted) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Write& member = batch[i];
    if (const auto* m = std::get_if<Measurement>(&member)) {
      const auto stored = w.run(*m);
      if (!stored) return stored.failure();
      if (*stored) add_run(counted, run_row_of(*m), +1);
    } else if (const auto* v = std::get_if<Vote>(&member)) {
      if (auto written = w.vote(*v); !written) return written;
    } else {
      const auto& cv = std::get<ClientVote>(member);
      auto why = w.check_vote(cv.vote, cv.rules);
      if (!why) return why.failure();
      if (*why) {
        if (refused) (*refused)[i] = std::move(*why);
      } else if (auto written = w.vote(cv.vote); !written) {
        return written;
      }
    }
  }
  return Done{};
}

lumora::Result<Pruned> prune_tables(const Housekeeping& h, std::int64_t now_ms, std::size_t limit,
                                    RollupDelta& removed, const PruneOne& one) {
  Pruned out;
  for (const PruneTable table : PRUNE_TABLES) {
    const std::int64_t age = table == PruneTable::Uploads    ? h.upload_window_ms
                             : table == PruneTable::VoteCaps ? h.vote_cap_ms
                                                             : h.retention_ms;
    if (age <= 0) continue;
    const auto n = one(table, now_ms - age, limit, removed);
    if (!n) return n.failure();
    out.deleted += *n;
    out.more = out.more || *n >= limit;
  }
  return out;
}

// One writer connection (the writer thread's) and a pool of readers' for the
// lookups. On SQLite the file is in WAL mode, so readers run beside the
// writer, with synchronous=FULL, so that each COMMIT is durable before it
// returns; its checkpoints run on a thread and connection of their own, so
// the writer's commits never wait for the copy into the main file and its
// flush.
struct Store {
  DatabaseAddress at;
  DbConn writer;
  DbPool readers;
  // Lookups run here, never on the I/O threads that carry the ndt7 tests.
  std::unique_ptr<boost::asio::thread_pool> lookups;
  std::atomic<std::size_t> waiting{0};  // lookups queued for a reader
  std::thread checkpointer;
  std::mutex ckpt_mutex;
  std::condition_variable ckpt_cv;
  bool ckpt_stop = false;
};

namespace {

DbOptions reader_options() {
  DbOptions o;
  o.statement_timeout_ms = READER_STATEMENT_MS;
  return o;
}

// Brings the schema up to date: the migrations in the transaction shape of
// the database (db.h), the runs already stored counted into the kept
// statistics by the migration that adds them.
Status migrate(DbConn& c) {
  return c.ops->migrate(c, [&c](bool per_step) {
    Migrator m;
    m.dialect = c.ops->dialect;
    m.exec = [&c](const std::string& sql) { return db_script(c, sql); };
    // The statement is finalized as it returns: none may be running while a
    // migration drops an index.
    m.applied = [&c]() -> Result<int> {
      int version = 0;
      auto read = db_run(c, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {},
                         [&](const DbRow& row) -> Status {
                           version = static_cast<int>(db_int(row[0]));
                           return Done{};
                         });
      if (!read) return read.failure();
      return version;
    };
    m.count_kept_statistics = [&c](int version) {
      if (version == AP_YEAR_SCHEMA_VERSION) return rebuild_year_rollups(c);
      return rebuild_rollups(
          c, version < AP_LINK_SCHEMA_VERSION ? RUN_ROW_COLUMNS_BEFORE_LOADED : RUN_ROW_COLUMNS);
    };
    m.transaction_per_step = per_step;
    return migrate_schema(m);
  });
}

}  // namespace

void close_store(Store* s) {
  if (!s) return;
  if (s->lookups) s->lookups->join();  // lookups queued before the close still answer
  if (s->checkpointer.joinable()) {
    {
      std::lock_guard lock(s->ckpt_mutex);
      s->ckpt_stop = true;
    }
    s->ckpt_cv.notify_all();
    s->checkpointer.join();
  }
  delete s;  // the readers, then the writer (a clean close checkpoints the WAL)
}

Result<StorePtr> open_store(const std::string& url, std::function<bool()> on_disk_full) {
  StorePtr store(new Store);
  store->at = parse_database_address(url);
  const DatabaseAddress& at = store->at;
  DbOptions writing;
  writing.create = true;
  writing.vote_pseudonym = true;
  writing.statement_timeout_ms = WRITER_STATEMENT_MS;
  writing.on_disk_full = std::move(on_disk_full);
  if (!at.postgresql)
    writing.setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0";
  auto writer = db_open(at, writing);
  if (!writer) return writer.failure();
  store->writer = std::move(writer).take();
  if (auto migrated = migrate(store->writer); !migrated) return migrated.failure();
  store->lookups =
      std::make_unique<boost::asio::thread_pool>(at.postgresql ? PG_READER_THREADS : SQLITE_READER_THREADS);
  if (store->writer.ops->checkpoint) {
    auto checkpointing = db_open(at, {});
    if (!checkpointing) return checkpointing.failure();
    Store* s = store.get();
    s->checkpointer = std::thread([s, ckpt = std::move(checkpointing).take()]() mutable {
      std::unique_lock lock(s->ckpt_mutex);
      while (!s->ckpt_stop) {
        s->ckpt_cv.wait_for(lock, std::chrono::milliseconds(200));
        lock.unlock();
        ckpt.ops->checkpoint(ckpt);
        lock.lock();
      }
    });
  }
  return store;
}

lumora::Status store_commit(Store& s, const std::vector<Write>& batch,
                            std::vector<std::optional<std::string>>* refused) {
  DbWrite how;
  // A batch with runs changes the kept statistics.
  how.kept_statistics_lock = std::any_of(
      batch.begin(), batch.end(), [](const Write& w) { return std::holds_alternative<Measurement>(w); });
  how.attempts = BATCH_ATTEMPTS;
  if (refused) refused->assign(batch.size(), std::nullopt);
  return s.writer.ops->write(s.writer, how, [&](DbConn& c) -> Status {
    if (refused) refused->assign(batch.size(), std::nullopt);
    const BatchWriter w{
        [&c](const Measurement& m) { return write_run(c, m); },
        [&c](const Vote& v, const VoteRules& rules) { return check_vote(c, v, rules); },
        [&c](const Vote& v) { return write_vote(c, v); },
    };
    RollupDelta counted;
    if (auto written = write_batch(w, batch, refused, counted); !written) return written;
    return write_rollups(c, counted);
  });
}

lumora::Result<Pruned> store_prune(Store& s, const Housekeeping& h, std::int64_t now_ms, std::size_t limit) {
  DbWrite how;
  how.kept_statistics_lock = h.retention_ms > 0;  // runs may go
  Result<Pruned> out = Pruned{};
  auto done = s.writer.ops->write(s.writer, how, [&](DbConn& c) -> Status {
    // Runs deleted are taken out of the kept statistics in the same
    // transaction.
    RollupDelta removed;
    out = prune_tables(h, now_ms, limit, removed,
                       [&c](PruneTable table, std::int64_t cutoff_ms, std::size_t max_rows,
                            RollupDelta& runs) { return prune_one(c, table, cutoff_ms, max_rows, runs); });
    if (!out) return out.failure();
    return write_rollups(c, removed);
  });
  if (!done) return done.failure();
  return out;
}

lumora::Result<Lookup> store_lookup(Store& s, const std::string& bssid) {
  DbConn c = db_take(s.readers);
  if (!c) {
    auto opened = db_open(s.at, reader_options());
    if (!opened) return opened.failure();
    c = std::move(opened).take();
  }
  Lookup out;
  const auto found = db_run_kept(c, LOOKUP_SQL, {bssid}, [&](const DbRow& row) -> Status {
    out.building = std::string(db_text(row[0]));
    return Done{};
  });
  // A broken reader is closed as it goes, not pooled.
  db_give_back(s.readers, std::move(c));
  if (!found) return found.failure();
  return out;
}

void store_lookup_async(Store& s, std::string bssid, std::function<void(lumora::Result<Lookup>)> done) {
  if (s.waiting.fetch_add(1) >= LOOKUP_QUEUE_LIMIT) {
    s.waiting.fetch_sub(1);
    return done(lumora::fail("lookup queue full: " + std::to_string(LOOKUP_QUEUE_LIMIT) +
                             " lookups already waiting"));
  }
  boost::asio::post(*s.lookups, [&s, bssid = std::move(bssid), done = std::move(done)]() mutable {
    s.waiting.fetch_sub(1);
    lumora::Result<Lookup> found = Lookup{};
    try {
      found = store_lookup(s, bssid);
    } catch (const std::exception& e) {
      found = lumora::fail(std::string("lookup failed: ") + e.what());
    }
    try {
      done(std::move(found));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lumora-server: a lookup's reply was lost: %s\n", log_escaped(e.what()).c_str());
    }
    done = nullptr;  // whatever the callback holds goes here, not in the pool's destructor
  });
}

lumora::Status store_verify_rollups(Store& s) { return verify_rollups(s.writer); }

lumora::Result<std::string> store_writer_statement_timeout(Store& s) {
  if (s.writer.ops->dialect != SqlDialect::Postgres) return fail("SQLite has no statement time limit");
  auto rows = db_rows(s.writer, "SHOW statement_timeout");
  if (!rows) return rows.failure();
  if (rows->empty()) return fail("no statement time limit shown");
  return rows->front().front().get<std::string>();
}

const char* store_kind(const Store& s) { return s.writer.ops->kind; }

int store_schema_version() { return SCHEMA_VERSION; }

}  // namespace lumora::service
