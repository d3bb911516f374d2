// The migrations, one list for both databases.
#include "store/schema.h"

#include <array>
#include <string_view>

#include "base/wall_clock.h"

namespace lumora::service {
namespace {

// A word each dialect spells its own way: {NAME} in the list below.
struct Word {
  std::string_view marker;
  std::string_view sqlite;
  std::string_view postgres;
};
constexpr std::array<Word, 11> WORDS = {{
    {"{ID}", "INTEGER PRIMARY KEY", "BIGSERIAL PRIMARY KEY"},
    {"{INT}", "INTEGER", "BIGINT"},  // 64-bit: milliseconds, counts
    {"{REAL}", "REAL", "DOUBLE PRECISION"},
    {"{BLOB}", "BLOB", "BYTEA"},
    // A table with a primary key and no use for SQLite's row id.
    {"{KEYED}", " WITHOUT ROWID", ""},
    {"{NOW_MS}", "CAST(strftime('%s', 'now') AS INTEGER) * 1000",
     "(extract(epoch FROM now()) * 1000)::bigint"},
    // The SHA-256 that vote_pseudonym computes for every new vote.
    {"{VOTE_PSEUDONYM}", "lumora_vote_pseudonym(voter_key, bssid)",
     "encode(sha256(convert_to(voter_key || '|' || bssid, 'UTF8')), 'hex')"},
    // The larger of two values; equality that takes two NULLs as equal; a
    // row read for an update, locked until the transaction ends (SQLite's
    // writer holds the whole database already).
    {"{GREATEST}", "MAX", "GREATEST"},
    {"{SAME_AS}", "IS", "IS NOT DISTINCT FROM"},
    {"{FOR_UPDATE}", "", " FOR UPDATE"},
    // PostgreSQL compresses a large bytea and reads it back by decompressing
    // it; the kept statistics' buckets are read by the thousand and are
    // already packed, so they are stored as they are.
    {"{BLOB_UNCOMPRESSED}", "", "ALTER TABLE rollups ALTER COLUMN h SET STORAGE EXTERNAL;"},
}};

// Migration i brings the schema from version i to i + 1. A published
// migration never changes: stores already past it would not run it again.
constexpr std::array<std::string_view, SCHEMA_VERSION> MIGRATIONS = {
    R"sql(
CREATE TABLE measurements (
  id {ID},
  received_at {INT} NOT NULL,
  voter_key TEXT NOT NULL,
  location TEXT NOT NULL,
  download {REAL} NOT NULL,
  upload {REAL} NOT NULL,
  latency {REAL} NOT NULL,
  jitter {REAL} NOT NULL,
  packet_loss {REAL} NOT NULL,
  score {REAL} NOT NULL,
  ssid TEXT NOT NULL,
  bssid TEXT,
  score_adjusted {REAL},
  device_os TEXT,
  device_wifi_standard TEXT
);
CREATE INDEX measurements_received_at ON measurements (received_at);
CREATE INDEX measurements_location ON measurements (location, received_at);
CREATE TABLE votes (
  bssid TEXT NOT NULL,
  voter_key TEXT NOT NULL,
  building TEXT NOT NULL,
  voted_at {INT} NOT NULL,
  PRIMARY KEY (bssid, voter_key)
){KEYED};
CREATE TABLE registry (
  bssid TEXT PRIMARY KEY,
  building TEXT,
  confirmed_at {INT},
  updated_at {INT} NOT NULL
){KEYED};
)sql",
    // Votes count only after an upload from the same voter key: the last
    // upload per key, BSSID and building, kept for the upload window only.
    R"sql(
CREATE TABLE uploads (
  voter_key TEXT NOT NULL,
  bssid TEXT NOT NULL,
  building TEXT NOT NULL,
  uploaded_at {INT} NOT NULL,
  PRIMARY KEY (voter_key, bssid, building)
){KEYED};
CREATE INDEX uploads_uploaded_at ON uploads (uploaded_at);
CREATE INDEX votes_voter ON votes (voter_key, voted_at);
CREATE INDEX votes_voted_at ON votes (voted_at);
)sql",
    // Measurements no longer carry the client's key.
    R"sql(
ALTER TABLE measurements DROP COLUMN voter_key;
)sql",
    // Dashboard sessions, shared by every instance on the database: the
    // SHA-256 of the cookie's token (never the token) and its expiry (UTC ms).
    R"sql(
CREATE TABLE dashboard_sessions (
  token_hash TEXT PRIMARY KEY,
  expires_at {INT} NOT NULL
){KEYED};
CREATE INDEX dashboard_sessions_expires_at ON dashboard_sessions (expires_at);
)sql",
    // Each upload's id: storing a batch again (its COMMIT's outcome was lost
    // with the connection) adds nothing twice. Rows from before have none.
    R"sql(
ALTER TABLE measurements ADD COLUMN upload_id TEXT;
CREATE UNIQUE INDEX measurements_upload_id ON measurements (upload_id);
)sql",
    // The dashboard's kept statistics (rollup.h); the store counts every run
    // already stored into them in the same transaction.
    R"sql(
CREATE TABLE rollups (
  kind INTEGER NOT NULL,
  grain INTEGER NOT NULL,
  start_ms {INT} NOT NULL,
  a TEXT NOT NULL,
  b TEXT NOT NULL,
  runs {INT} NOT NULL,
  h {BLOB} NOT NULL,
  PRIMARY KEY (kind, grain, a, start_ms, b)
){KEYED};
CREATE INDEX rollups_by_day ON rollups (kind, start_ms) WHERE grain = 1;
)sql",
    // Lasting votes no longer carry the client's key: each is kept under a
    // pseudonym of its own per access point, so one client's votes for two
    // access points cannot be joined. The key itself stays only a day, in
    // vote_caps, for the cap on access points per client and day.
    R"sql(
CREATE TABLE vote_caps (
  voter_key TEXT NOT NULL,
  bssid TEXT NOT NULL,
  voted_at {INT} NOT NULL,
  PRIMARY KEY (voter_key, bssid)
){KEYED};
CREATE INDEX vote_caps_voted_at ON vote_caps (voted_at);
INSERT INTO vote_caps (voter_key, bssid, voted_at)
  SELECT voter_key, bssid, voted_at FROM votes
  WHERE voted_at > {NOW_MS} - 86400000;
DROP INDEX votes_voter;
UPDATE votes SET voter_key = {VOTE_PSEUDONYM};
ALTER TABLE votes RENAME COLUMN voter_key TO voter;
)sql",
    // Latency under load (ms) and its upload figure's source, and the
    // signal strength (percent), as newer clients send them. Runs stored
    // before have none; the kept statistics count no run without them, so
    // the buckets stay as they are.
    R"sql(
ALTER TABLE measurements ADD COLUMN download_latency_loaded {REAL};
ALTER TABLE measurements ADD COLUMN upload_latency_loaded {REAL};
ALTER TABLE measurements ADD COLUMN upload_latency_source TEXT;
ALTER TABLE measurements ADD COLUMN signal {REAL};
)sql",
    // The link's evidence (signal and noise in dBm, frequency, channel and
    // width, PHY rates, MCS and streams, the share of retried frames), the
    // access point after the bandwidth test, and the gateway's round trip
    // idle and under load, as newer clients send them.
    R"sql(
ALTER TABLE measurements ADD COLUMN signal_dbm {REAL};
ALTER TABLE measurements ADD COLUMN noise_dbm {REAL};
ALTER TABLE measurements ADD COLUMN frequency_mhz {REAL};
ALTER TABLE measurements ADD COLUMN channel {REAL};
ALTER TABLE measurements ADD COLUMN channel_width_mhz {REAL};
ALTER TABLE measurements ADD COLUMN rx_rate_mbps {REAL};
ALTER TABLE measurements ADD COLUMN tx_rate_mbps {REAL};
ALTER TABLE measurements ADD COLUMN mcs {REAL};
ALTER TABLE measurements ADD COLUMN spatial_streams {REAL};
ALTER TABLE measurements ADD COLUMN tx_retries_percent {REAL};
ALTER TABLE measurements ADD COLUMN bssid_end TEXT;
ALTER TABLE measurements ADD COLUMN gateway_latency {REAL};
ALTER TABLE measurements ADD COLUMN gateway_latency_download_loaded {REAL};
ALTER TABLE measurements ADD COLUMN gateway_latency_upload_loaded {REAL};
)sql",
    // The client of a run at its access point (run_client_tag), so that an
    // access point's distinct clients can be counted; runs stored before
    // have none. The kept statistics are counted again after it.
    R"sql(
ALTER TABLE measurements ADD COLUMN client_tag TEXT;
)sql",
    // The access points' buckets take a new layout (clients by id, parts
    // after their lengths, the hours' rises to two digits) and old adapters
    // are no longer counted on 2.4 GHz: they are emptied here and counted
    // again after it, as every kept bucket is.
    R"sql(
DELETE FROM rollups WHERE kind = 3;
)sql",
    // The access points' year buckets (grain 4), which a verdict over all
    // time reads: counted after it from their month buckets.
    R"sql(
{BLOB_UNCOMPRESSED}
DELETE FROM rollups WHERE kind = 3 AND grain = 4;
)sql",
};

}  // namespace

std::string in_dialect(SqlDialect dialect, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t at = 0;
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', at)) {
    out.append(text.substr(at, open - at));
    const Word* word = nullptr;
    for (const Word& w : WORDS)
      if (text.substr(open, w.marker.size()) == w.marker) word = &w;
    if (word) {
      out.append(dialect == SqlDialect::Sqlite ? word->sqlite : word->postgres);
      at = open + word->marker.size();
    } else {
      out.push_back('{');
      at = open + 1;
    }
  }
  out.append(text.substr(at));
  return out;
}

std::string migration_sql(SqlDialect dialect, int i) {
  return in_dialect(dialect, MIGRATIONS.at(static_cast<std::size_t>(i)));
}

Status migrate_schema(const Migrator& m) {
  if (auto made = m.exec(in_dialect(m.dialect,
                                    "CREATE TABLE IF NOT EXISTS schema_migrations "
                                    "(version INTEGER PRIMARY KEY, applied_at {INT} NOT NULL)"));
      !made)
    return made;
  const Result<int> have = m.applied();
  if (!have) return have.failure();
  if (*have > SCHEMA_VERSION)
    return fail("database schema version " + std::to_string(*have) + " is newer than this program's " +
                std::to_string(SCHEMA_VERSION));
  for (int v = *have; v < SCHEMA_VERSION; ++v) {
    Status done = m.transaction_per_step ? m.exec("BEGIN") : Status(Done{});
    if (done) done = m.exec(migration_sql(m.dialect, v));
    if (done)
      done = m.exec("INSERT INTO schema_migrations VALUES (" + std::to_string(v + 1) + ", " +
                    std::to_string(now_ms()) + ")");
    if (done && (v + 1 == ROLLUP_SCHEMA_VERSION || v + 1 == AP_LINK_SCHEMA_VERSION ||
                 v + 1 == AP_LAYOUT_SCHEMA_VERSION || v + 1 == AP_YEAR_SCHEMA_VERSION))
      done = m.count_kept_statistics(v + 1);
    if (done && m.transaction_per_step) done = m.exec("COMMIT");
    if (!done) {
      if (m.transaction_per_step) (void)m.exec("ROLLBACK");
      return done;
    }
  }
  return Done{};
}

}  // namespace lumora::service
