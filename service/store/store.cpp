#include "store/store.h"

#include <boost/asio/post.hpp>
#include <atomic>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "store/sql_db.h"
#include "store/store_backends.h"
#include "base/wall_clock.h"

namespace lumora::service {

namespace {
// Lookups in flight at once, each on its own pooled connection. A
// PostgreSQL lookup mostly waits for its round trip, so more threads than
// cores pay; a SQLite one reads its page cache and needs few.
constexpr std::size_t PG_READER_THREADS = 4;
constexpr std::size_t SQLITE_READER_THREADS = 2;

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
  return list;
}

std::array<ColumnValue, MEASUREMENT_COLUMN_COUNT> measurement_values(const Measurement& m) {
  std::array<ColumnValue, MEASUREMENT_COLUMN_COUNT> out;
  out[0] = ColumnValue(m.received_at_ms);
  out[1] = m.upload_id.empty() ? ColumnValue() : ColumnValue(std::string_view(m.upload_id));
  std::size_t i = 2;
  for_each_member(m, [&](const RunMember&, const auto& v) { out[i++] = column_value(v); });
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

struct Store {
  SqliteStore* sqlite = nullptr;
  PgStore* pg = nullptr;
  // Lookups run here, never on the I/O threads that carry the ndt7 tests.
  std::unique_ptr<boost::asio::thread_pool> readers;
  std::atomic<std::size_t> waiting{0};  // lookups queued for a reader
};

void close_store(Store* s) {
  if (!s) return;
  if (s->readers) s->readers->join();  // lookups queued before the close still answer
  if (s->sqlite) sqlite_close(s->sqlite);
  if (s->pg) pg_close(s->pg);
  delete s;
}

Result<StorePtr> open_store(const std::string& url) {
  StorePtr store(new Store);
  const DatabaseAddress at = parse_database_address(url);
  if (at.postgresql) {
    auto r = pg_open(at.target);
    if (!r) return r.failure();
    store->pg = *r;
    store->readers = std::make_unique<boost::asio::thread_pool>(PG_READER_THREADS);
  } else {
    const std::string& path = at.target;
    if (path.empty()) return fail("empty SQLite database path");
    auto r = sqlite_open(path);
    if (!r) return r.failure();
    store->sqlite = *r;
    store->readers = std::make_unique<boost::asio::thread_pool>(SQLITE_READER_THREADS);
  }
  return store;
}

lumora::Status store_commit(Store& s, const std::vector<Write>& batch,
                            std::vector<std::optional<std::string>>* refused) {
  if (refused) refused->assign(batch.size(), std::nullopt);
  return s.sqlite ? sqlite_commit(*s.sqlite, batch, refused) : pg_commit(*s.pg, batch, refused);
}

lumora::Result<Pruned> store_prune(Store& s, const Housekeeping& h, std::int64_t now_ms, std::size_t limit) {
  return s.sqlite ? sqlite_prune(*s.sqlite, h, now_ms, limit) : pg_prune(*s.pg, h, now_ms, limit);
}

lumora::Result<Lookup> store_lookup(Store& s, const std::string& bssid) {
  return s.sqlite ? sqlite_lookup(*s.sqlite, bssid) : pg_lookup(*s.pg, bssid);
}

void store_lookup_async(Store& s, std::string bssid, std::function<void(lumora::Result<Lookup>)> done) {
  if (s.waiting.fetch_add(1) >= LOOKUP_QUEUE_LIMIT) {
    s.waiting.fetch_sub(1);
    return done(lumora::fail("lookup queue full: " + std::to_string(LOOKUP_QUEUE_LIMIT) +
                             " lookups already waiting"));
  }
  boost::asio::post(*s.readers, [&s, bssid = std::move(bssid), done = std::move(done)]() mutable {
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
      std::fprintf(stderr, "lumora-server: a lookup's reply was lost: %s\n", e.what());
    }
    done = nullptr;  // whatever the callback holds goes here, not in the pool's destructor
  });
}

lumora::Status store_verify_rollups(Store& s) {
  return s.sqlite ? sqlite_verify_rollups(*s.sqlite) : pg_verify_rollups(*s.pg);
}

lumora::Result<std::string> store_writer_statement_timeout(Store& s) {
  if (!s.pg) return fail("SQLite has no statement time limit");
  return pg_writer_statement_timeout(*s.pg);
}

const char* store_kind(const Store& s) { return s.sqlite ? "sqlite" : "postgresql"; }

int store_schema_version() { return SCHEMA_VERSION; }

}  // namespace lumora::service
