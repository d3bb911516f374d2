// The store's writes over the database seam, written once for both
// databases: a run, the check of a client's vote and a vote, and the
// statements housekeeping prunes with. Where the two spell a word
// differently, the SQL names it as a marker (schema.h).
#include "store/store_writes.h"

#include <array>
#include <string>
#include <string_view>

#include "rules/client_identity.h"
#include "rules/registry_rule.h"
#include "store/rollup_sql.h"
#include "store/schema.h"

namespace lumora::service {
namespace {

// A statement in each dialect's SQL, spelled out once.
struct Spelled {
  std::string sqlite, postgres;
  explicit Spelled(std::string_view text)
      : sqlite(in_dialect(SqlDialect::Sqlite, text)), postgres(in_dialect(SqlDialect::Postgres, text)) {}
};

// Every statement is kept prepared on the writer's connection: it runs with
// every batch.
Result<std::int64_t> write(DbConn& c, const Spelled& sql, const std::vector<SqlParam>& params,
                           const DbVisit& visit = nullptr) {
  return db_run_kept(c, c.ops->dialect == SqlDialect::Sqlite ? sql.sqlite : sql.postgres, params, visit);
}

const Spelled NOTE_UPLOAD{
    "INSERT INTO uploads (voter_key, bssid, building, uploaded_at) VALUES (?1,?2,?3,?4) "
    "ON CONFLICT (voter_key, bssid, building) DO UPDATE SET "
    "uploaded_at = {GREATEST}(uploads.uploaded_at, excluded.uploaded_at)"};
const Spelled FIND_UPLOAD{
    "SELECT 1 FROM uploads WHERE voter_key = ?1 AND bssid = ?2 AND building = ?3 AND uploaded_at >= ?4"};
const Spelled COUNT_RECENT{
    "SELECT COUNT(*) FROM vote_caps WHERE voter_key = ?1 AND voted_at > ?2 AND bssid <> ?3"};
const Spelled NOTE_VOTE_CAP{
    "INSERT INTO vote_caps (voter_key, bssid, voted_at) VALUES (?1,?2,?3) "
    "ON CONFLICT (voter_key, bssid) DO UPDATE SET voted_at = {GREATEST}(vote_caps.voted_at, "
    "excluded.voted_at)"};
// A vote locks its BSSID's registry row first: votes for one BSSID from
// instances sharing a PostgreSQL database are applied one after the other.
const Spelled ENSURE_STATE{
    "INSERT INTO registry (bssid, building, confirmed_at, updated_at) VALUES (?1, NULL, NULL, ?2) "
    "ON CONFLICT (bssid) DO NOTHING"};
const Spelled LOCK_STATE{"SELECT building FROM registry WHERE bssid = ?1{FOR_UPDATE}"};
const Spelled UPSERT_VOTE{
    "INSERT INTO votes (bssid, voter, building, voted_at) VALUES (?1,?2,?3,?4) "
    "ON CONFLICT (bssid, voter) DO UPDATE SET building = excluded.building, voted_at = excluded.voted_at"};
const Spelled COUNT_VOTES{"SELECT building, COUNT(*) FROM votes WHERE bssid = ?1 GROUP BY building"};
const Spelled PUT_STATE{
    "UPDATE registry SET confirmed_at = CASE WHEN building {SAME_AS} CAST(?2 AS TEXT) THEN confirmed_at "
    "WHEN CAST(?2 AS TEXT) IS NULL THEN NULL ELSE ?3 END, building = CAST(?2 AS TEXT), updated_at = ?3 "
    "WHERE bssid = ?1"};

// The prune statements, in the order of PRUNE_TABLES: ?1 the cutoff, ?2 the
// most rows.
const std::array<std::string, PRUNE_TABLES.size()> PRUNE_SQL = {
    "DELETE FROM uploads WHERE (voter_key, bssid, building) IN (SELECT voter_key, bssid, building "
    "FROM uploads WHERE uploaded_at < ?1 LIMIT ?2)",
    std::string("DELETE FROM measurements WHERE id IN (SELECT id FROM measurements "
                "WHERE received_at < ?1 ORDER BY received_at LIMIT ?2) RETURNING ") +
        RUN_ROW_COLUMNS,
    "DELETE FROM votes WHERE (bssid, voter) IN (SELECT v.bssid, v.voter FROM votes v "
    "WHERE v.voted_at < ?1 AND NOT EXISTS (SELECT 1 FROM registry r WHERE r.bssid = v.bssid "
    "AND r.building IS NOT NULL) LIMIT ?2)",
    "DELETE FROM vote_caps WHERE (voter_key, bssid) IN (SELECT voter_key, bssid FROM vote_caps "
    "WHERE voted_at < ?1 LIMIT ?2)",
};

SqlParam param_of(const ColumnValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* t = std::get_if<std::string_view>(&v)) return std::string(*t);
  return std::monostate{};
}

}  // namespace

Result<bool> write_run(DbConn& c, const Measurement& m) {
  std::vector<SqlParam> values;
  for (const ColumnValue& v : measurement_values(m)) values.push_back(param_of(v));
  static const std::string insert = insert_measurement_sql();
  const auto inserted = db_run_kept(c, insert, values);
  if (!inserted) return inserted.failure();
  const bool stored = *inserted == 1;
  if (!m.bssid || m.voter_key.empty()) return stored;
  if (auto noted = write(c, NOTE_UPLOAD, {m.voter_key, *m.bssid, m.location, m.received_at_ms}); !noted)
    return noted.failure();
  return stored;
}

Result<std::optional<std::string>> check_vote(DbConn& c, const Vote& v, const VoteRules& rules) {
  bool has_upload = false;
  std::int64_t others = 0;
  auto found =
      write(c, FIND_UPLOAD, {v.voter_key, v.bssid, v.building, v.received_at_ms - rules.upload_window_ms},
            [&](const DbRow&) -> Status {
              has_upload = true;
              return Done{};
            });
  if (!found) return found.failure();
  auto counted = write(c, COUNT_RECENT, {v.voter_key, v.received_at_ms - VOTE_CAP_SPAN_MS, v.bssid},
                       [&](const DbRow& row) -> Status {
                         others = db_int(row[0]);
                         return Done{};
                       });
  if (!counted) return counted.failure();
  return vote_refusal(rules, has_upload, static_cast<long>(others));
}

Status write_vote(DbConn& c, const Vote& v) {
  const std::int64_t at = v.received_at_ms;
  std::optional<std::string> current;
  std::vector<BuildingVotes> live;
  auto done = write(c, NOTE_VOTE_CAP, {v.voter_key, v.bssid, at});
  if (done) done = write(c, ENSURE_STATE, {v.bssid, at});
  if (done)
    done = write(c, LOCK_STATE, {v.bssid}, [&](const DbRow& row) -> Status {
      current = db_opt_text(row[0]);
      return Done{};
    });
  if (done) done = write(c, UPSERT_VOTE, {v.bssid, vote_pseudonym(v.voter_key, v.bssid), v.building, at});
  if (done)
    done = write(c, COUNT_VOTES, {v.bssid}, [&](const DbRow& row) -> Status {
      live.push_back({std::string(db_text(row[0])), static_cast<long>(db_int(row[1]))});
      return Done{};
    });
  if (!done) return done.failure();
  const auto next = registry_decision(live, current);
  const SqlParam building = next ? SqlParam(*next) : SqlParam(std::monostate{});
  if (auto put = write(c, PUT_STATE, {v.bssid, building, at}); !put) return put.failure();
  return Done{};
}

Result<std::size_t> prune_one(DbConn& c, PruneTable table, std::int64_t cutoff_ms, std::size_t limit,
                              RollupDelta& removed) {
  const auto n = db_run_kept(c, PRUNE_SQL[static_cast<std::size_t>(table)],
                             {cutoff_ms, static_cast<std::int64_t>(limit)}, [&](const DbRow& row) -> Status {
                               add_run(removed, stored_run_row(row), -1);
                               return Done{};
                             });
  if (!n) return n.failure();
  return static_cast<std::size_t>(*n);
}

}  // namespace lumora::service
