// The store behind the collection service: SQLite (embedded default) or
// PostgreSQL (several service instances sharing one database), chosen by the
// database URL. Schema migrations are versioned and run by open_store.
//
// Tables (both stores):
//   measurements(id, received_at, upload_id, and a column per member of
//                a run's upload, see run_members.h)
//                received_at is UTC milliseconds since the epoch; upload_id
//                unique (a batch stored twice keeps one copy). No client
//                key: a measurement cannot be traced back to its sender.
//   uploads(voter_key, bssid, building, uploaded_at)  who uploaded from which
//                access point lately; read by the vote rule, deleted once
//                older than the upload window
//   dashboard_sessions(token_hash, expires_at)  see dashboard_sessions.h
//   votes(bssid, voter, building, voted_at)  one live vote per voter/BSSID;
//                voter is the vote's pseudonym (vote_pseudonym), never the
//                client's key, so votes for two BSSIDs cannot be joined
//   vote_caps(voter_key, bssid, voted_at)  which BSSIDs a client voted for
//                lately; read by the daily cap, deleted after 24 hours
//   registry(bssid, building, confirmed_at, updated_at)  building NULL until
//                confirmed
//   rollups(kind, grain, start_ms, a, b, runs, h)  the dashboard's kept
//                statistics (rollup_sql.h), changed in the transaction that
//                adds or deletes the runs they count
//   schema_migrations(version, applied_at)
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/records.h"
#include "result.h"

namespace lumora::service {

struct Store;
void close_store(Store* s);
struct StoreCloser {
  void operator()(Store* s) const { close_store(s); }
};
using StorePtr = std::unique_ptr<Store, StoreCloser>;

// url: "postgresql://..." or "postgres://..." selects PostgreSQL (libpq
// connection URI); "sqlite:PATH" or a plain file path selects SQLite in WAL
// mode with synchronous=FULL. Creates or migrates the schema.
// on_disk_full: SQLite only, run when one of the writer's transactions (a
// batch, a prune) meets a full disk; true when it made room and the
// transaction is to run once more (DbOptions::on_disk_full).
Result<StorePtr> open_store(const std::string& url, std::function<bool()> on_disk_full = {});

// Commits `batch` in one transaction, in order: measurements are inserted
// (with a BSSID and a voter key, they also note the upload in `uploads`),
// votes replace the voter's earlier vote for the BSSID and update the
// registry state. A ClientVote that breaks its rules changes nothing; its
// reason goes to (*refused)[i] when `refused` is given (resized to the
// batch, empty for every write that was applied). Succeeds once durable, or
// fails with the error (nothing committed). Called from one thread at a time
// (the writer).
lumora::Status store_commit(Store& s, const std::vector<Write>& batch,
                            std::vector<std::optional<std::string>>* refused = nullptr);

// What the writer deletes as it goes. 0 turns a part off.
struct Housekeeping {
  std::int64_t retention_ms = 0;      // measurements older than this; votes
                                      // this old on BSSIDs not confirmed
  std::int64_t upload_window_ms = 0;  // rows of `uploads` older than this
  std::int64_t vote_cap_ms = 0;       // rows of `vote_caps` older than this
};
struct Pruned {
  std::size_t deleted = 0;
  bool more = false;  // a limit was reached: call again
};
// Deletes at most `limit` rows of each kind that `h` says are expired at
// `now_ms`, in one short transaction. Writer thread only.
lumora::Result<Pruned> store_prune(Store& s, const Housekeeping& h, std::int64_t now_ms, std::size_t limit);

// The confirmed building for `bssid` (lower-case). Any thread.
lumora::Result<Lookup> store_lookup(Store& s, const std::string& bssid);

// The same lookup without blocking the caller: it runs on the store's own
// reader threads and `done` runs there (at once, with an error, when too
// many wait). Every `done` has run by the time the store is closed.
void store_lookup_async(Store& s, std::string bssid, std::function<void(lumora::Result<Lookup>)> done);

// Checks the kept statistics (the dashboard's rollups, updated with every
// commit and prune) against a count of the stored runs; fails with the first
// bucket that differs. Reads the whole collection: for tests and checks, not
// while the writer runs.
lumora::Status store_verify_rollups(Store& s);

// "sqlite" or "postgresql".
const char* store_kind(const Store& s);

// Latest schema version known to this build.
int store_schema_version();

// Lookups waiting for a reader thread at most; one more is answered at
// once with an error (the caller answers 503).
inline constexpr std::size_t LOOKUP_QUEUE_LIMIT = 1024;

// Tests only: the PostgreSQL writer connection's statement time limit as
// its server reports it (SHOW statement_timeout); fails on SQLite.
lumora::Result<std::string> store_writer_statement_timeout(Store& s);

// Tests only: runs on the writer thread once a PostgreSQL COMMIT has been
// sent and before its outcome is read, given the connection's socket (a
// test may cut it there). Empty to remove.
void set_pg_commit_sent_hook(std::function<void(int socket)> hook);

}  // namespace lumora::service
