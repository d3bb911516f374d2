// The stores directly: versioned migrations (from today's first schema
// too), the vote rules, retention, and two service instances sharing one
// PostgreSQL database.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "buildings_data.h"
#include "rules/client_identity.h"
#include "store/db.h"
#include "service_testkit.h"

namespace lumora {
namespace {

using namespace lumora::testkit;

// Runs each case once per store kind, the parameter being "sqlite" or "postgresql". A case opens
// its store through the service but mostly checks the outcome with plain SQL against the same URL,
// so a wrong row shows even when the store itself reports success.
class StoreKinds : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip raised in SetUp keeps the test body from running, so without a PostgreSQL server the
  // "postgresql" half is reported as skipped and the SQLite half still runs.
  void SetUp() override {
    if (GetParam() == "postgresql" && pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  }
  // The SQLite database is a file inside d, so a test declares its TempDir before the store;
  // locals are destroyed in reverse order, and the store is closed first. The prefix "sqlite:" has
  // 7 characters, which is why the helpers below get the file path with substr(7).
  std::string fresh_url(const TempDir& d) {
    return GetParam() == "postgresql" ? pg_fresh_database() : "sqlite:" + d.file("lumora.db");
  }
};

TEST_P(StoreKinds, MigrationsRunOnceAndANewerSchemaIsRefused) {
  TempDir d;
  const auto url = fresh_url(d);
  // The store of each round closes at the end of the loop body, so the second open meets the
  // finished schema of the first. A step run twice would either fail the open or add a row to
  // schema_migrations.
  for (int i = 0; i < 2; ++i) {
    auto opened = service::open_store(url);
    ASSERT_EQ(failure_of(opened), "");
  }
  Rows versions;  // every step once, in order
  // Built from the service's own version number, so the expected list grows by itself when a
  // migration is added.
  for (int v = 1; v <= service::store_schema_version(); ++v) versions.push_back({std::to_string(v)});
  EXPECT_EQ(db_rows(url, "SELECT version FROM schema_migrations ORDER BY version"), versions);
  // The dashboard's columns exist under the names of the upload's members.
  db_rows(url,
          "SELECT location, download, upload, latency, jitter, packet_loss, score, ssid, bssid, "
          "score_adjusted, device_os, device_wifi_standard, received_at FROM measurements");
  if (GetParam() == "sqlite") {
    // SQLite keeps WAL mode in the database file itself, so it can be read here after the store
    // that set it has closed.
    EXPECT_EQ(sqlite_rows(url.substr(7), "PRAGMA journal_mode"), Rows{{"wal"}});
    sqlite3* db = nullptr;
    sqlite3_open(url.substr(7).c_str(), &db);
    // Records a version above any this build has steps for, as if a later release had used the
    // database. The open below must then fail with a reason, and not go on with a schema it
    // doesn't know.
    sqlite3_exec(db, "INSERT INTO schema_migrations VALUES (99, 0)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  } else {
    pg_rows(url, "INSERT INTO schema_migrations VALUES (99, 0)");
  }
  auto newer = service::open_store(url);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.reason().find("newer"), std::string::npos);
}

// The column names of `table`.
std::vector<std::string> columns(const std::string& url, const std::string& table) {
  // Both queries give the columns in table order, which the callers rely on when they index the
  // result or compare it whole. On PostgreSQL a dropped column leaves a gap in ordinal_position,
  // but sorting by it still gives the right order.
  const Rows rows = url.rfind("postgres", 0) == 0
                        ? pg_rows(url,
                                  "SELECT column_name FROM information_schema.columns WHERE "
                                  "table_name = '" +
                                      table + "' ORDER BY ordinal_position")
                        : sqlite_rows(url.substr(7), "SELECT name FROM pragma_table_info('" + table + "')");
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[0]);
  return out;
}

// Runs SQL behind the store's back, to build old schemas or change rows. The text may hold several
// statements; SQLite runs them in order and stops at the first error. The function returns void
// because ASSERT_EQ needs that, and a failed assertion leaves only this helper: the calling test
// is marked failed but goes on.
void exec_sql(const std::string& url, const std::string& sql) {
  if (url.rfind("postgres", 0) == 0) {
    pg_rows(url, sql);
    return;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(url.substr(7).c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  // The message is streamed before it is freed. It stays null on success, and sqlite3_free accepts
  // null.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

// The first schema exactly as earlier releases created it (version 1), with
// a client key on every measurement.
const char* const FIRST_SCHEMA_SQLITE = R"sql(
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);
CREATE TABLE measurements (
  id INTEGER PRIMARY KEY, received_at INTEGER NOT NULL, voter_key TEXT NOT NULL,
  location TEXT NOT NULL, download REAL NOT NULL, upload REAL NOT NULL, latency REAL NOT NULL,
  jitter REAL NOT NULL, packet_loss REAL NOT NULL, score REAL NOT NULL, ssid TEXT NOT NULL,
  bssid TEXT, score_adjusted REAL, device_os TEXT, device_wifi_standard TEXT);
CREATE INDEX measurements_received_at ON measurements (received_at);
CREATE INDEX measurements_location ON measurements (location, received_at);
CREATE TABLE votes (bssid TEXT NOT NULL, voter_key TEXT NOT NULL, building TEXT NOT NULL,
  voted_at INTEGER NOT NULL, PRIMARY KEY (bssid, voter_key)) WITHOUT ROWID;
CREATE TABLE registry (bssid TEXT PRIMARY KEY, building TEXT, confirmed_at INTEGER,
  updated_at INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO schema_migrations VALUES (1, 0);
)sql";
// The same tables in PostgreSQL's types. INTEGER has 32 bits there, too few for a millisecond time
// such as 1800000000000, and REAL is single precision, so BIGINT and DOUBLE PRECISION stand where
// SQLite's INTEGER and REAL already hold 64 bits.
const char* const FIRST_SCHEMA_PG = R"sql(
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL);
CREATE TABLE measurements (
  id BIGSERIAL PRIMARY KEY, received_at BIGINT NOT NULL, voter_key TEXT NOT NULL,
  location TEXT NOT NULL, download DOUBLE PRECISION NOT NULL, upload DOUBLE PRECISION NOT NULL,
  latency DOUBLE PRECISION NOT NULL, jitter DOUBLE PRECISION NOT NULL,
  packet_loss DOUBLE PRECISION NOT NULL, score DOUBLE PRECISION NOT NULL, ssid TEXT NOT NULL,
  bssid TEXT, score_adjusted DOUBLE PRECISION, device_os TEXT, device_wifi_standard TEXT);
CREATE INDEX measurements_received_at ON measurements (received_at);
CREATE INDEX measurements_location ON measurements (location, received_at);
CREATE TABLE votes (bssid TEXT NOT NULL, voter_key TEXT NOT NULL, building TEXT NOT NULL,
  voted_at BIGINT NOT NULL, PRIMARY KEY (bssid, voter_key));
CREATE TABLE registry (bssid TEXT PRIMARY KEY, building TEXT, confirmed_at BIGINT,
  updated_at BIGINT NOT NULL);
INSERT INTO schema_migrations VALUES (1, 0);
)sql";

TEST_P(StoreKinds, MigratingTheFirstSchemaKeepsEveryRowAndDropsTheClientKey) {
  TempDir d;
  const auto url = fresh_url(d);
  exec_sql(url, GetParam() == "postgresql" ? FIRST_SCHEMA_PG : FIRST_SCHEMA_SQLITE);
  const std::string key = std::string(64, 'c');
  const std::string& a = CAMPUS_BUILDINGS.at(0);
  exec_sql(url,
           "INSERT INTO measurements (received_at, voter_key, location, download, upload, latency, "
           "jitter, packet_loss, score, ssid, bssid, score_adjusted, device_os, device_wifi_standard) "
           "VALUES (1000, '" +
               key + "', '" + a +
               "', 87.25, 21.5, 12.5, 1.75, 0.5, 84.25, 'CampusNet', "
               "'aa:bb:cc:00:11:22', 91.5, 'Linux', '802.11ax'), "
               "(2000, '" +
               key + "', '" + a + "', 5.5, 1.5, 30.5, 2.5, 1.5, 40.5, 'Other', NULL, NULL, NULL, NULL)");
  exec_sql(url, "INSERT INTO votes VALUES ('aa:bb:cc:00:11:22', 'k1', '" + a +
                    "', 1000), "
                    "('aa:bb:cc:00:11:22', 'k2', '" +
                    a + "', 1000), ('aa:bb:cc:00:11:22', 'k3', '" + a + "', 1000)");
  exec_sql(url, "INSERT INTO registry VALUES ('aa:bb:cc:00:11:22', '" + a + "', 1000, 1000)");
  ASSERT_EQ(columns(url, "measurements").at(2), "voter_key");

  {
    auto opened = service::open_store(url);
    ASSERT_EQ(failure_of(opened), "");
    auto& store = **opened;
    EXPECT_EQ(service::store_lookup(store, "aa:bb:cc:00:11:22")->building, a);
    // The migrated store takes new uploads.
    service::Measurement m;
    m.location = a;
    m.ssid = "New";
    m.received_at_ms = 3000;
    m.voter_key = key;
    ASSERT_EQ(failure_of(service::store_commit(store, {m})), "");
  }
  // The first schema's columns, then each later member's in table order.
  std::vector<std::string> want = {
      "id",        "received_at",          "location", "download", "upload", "latency",
      "jitter",    "packet_loss",          "score",    "ssid",     "bssid",  "score_adjusted",
      "device_os", "device_wifi_standard", "upload_id"};
  for (const RunMember& r : RUN_MEMBERS)
    if (r.since > 0) want.emplace_back(r.column);
  want.emplace_back("client_tag");
  EXPECT_EQ(columns(url, "measurements"), want);
  EXPECT_EQ(db_rows(url,
                    "SELECT received_at, location, download, upload, latency, jitter, packet_loss, "
                    "score, ssid, bssid, score_adjusted, device_os, device_wifi_standard "
                    "FROM measurements WHERE ssid <> 'New' ORDER BY id"),
            (Rows{{"1000", a, "87.25", "21.5", "12.5", "1.75", "0.5", "84.25", "CampusNet",
                   "aa:bb:cc:00:11:22", "91.5", "Linux", "802.11ax"},
                  {"2000", a, "5.5", "1.5", "30.5", "2.5", "1.5", "40.5", "Other", "NULL", "NULL", "NULL",
                   "NULL"}}));
  EXPECT_EQ(count_rows(url, "measurements"), 3);
  // The votes' client keys became per-access-point pseudonyms (the same in
  // SQL on PostgreSQL as the service computes for new votes).
  Rows pseudonyms;
  for (const char* k : {"k1", "k2", "k3"})
    pseudonyms.push_back({service::vote_pseudonym(k, "aa:bb:cc:00:11:22")});
  std::sort(pseudonyms.begin(), pseudonyms.end());
  EXPECT_EQ(db_rows(url, "SELECT voter FROM votes ORDER BY voter"), pseudonyms);
  EXPECT_EQ(db_rows(url, "SELECT MAX(version) FROM schema_migrations"),
            Rows{{std::to_string(service::store_schema_version())}});
}

// A store at version 7, from before latency under load and the signal were
// kept: its runs read null in the new columns, new runs keep all four, and
// the kept statistics still agree with the runs.
TEST_P(StoreKinds, MigratingFromVersion7LeavesOldRunsWithoutLoadedLatency) {
  TempDir d;
  const auto url = fresh_url(d);
  // A run at one access point of the first campus building.
  auto run_at = [](const char* ssid, double latency, std::int64_t at) {
    service::Measurement m;
    m.location = CAMPUS_BUILDINGS.at(0);
    m.ssid = ssid;
    m.latency = latency;
    m.bssid = "aa:bb:cc:00:11:22";
    m.received_at_ms = at;
    return m;
  };
  {
    auto opened = service::open_store(url);
    ASSERT_EQ(failure_of(opened), "");
    ASSERT_EQ(failure_of(service::store_commit(**opened, {run_at("Old", 21.5, 1000)})), "");
  }
  // Back to version 7: the columns of the two migrations since taken away.
  for (const RunMember& r : RUN_MEMBERS)
    if (r.since >= 8) exec_sql(url, "ALTER TABLE measurements DROP COLUMN " + std::string(r.column));
  exec_sql(url, "ALTER TABLE measurements DROP COLUMN client_tag");
  exec_sql(url, "DELETE FROM schema_migrations WHERE version >= 8");
  ASSERT_EQ(columns(url, "measurements").back(), "upload_id");

  auto opened = service::open_store(url);
  ASSERT_EQ(failure_of(opened), "");
  service::Measurement m = run_at("New", 18.25, 2000);
  m.download_latency_loaded = 95.5;
  m.upload_latency_loaded = 240.25;
  m.upload_latency_source = "client";
  m.signal = 58;
  ASSERT_EQ(failure_of(service::store_commit(**opened, {m})), "");
  EXPECT_EQ(db_rows(url,
                    "SELECT ssid, download_latency_loaded, upload_latency_loaded, upload_latency_source, "
                    "signal FROM measurements ORDER BY id"),
            (Rows{{"Old", "NULL", "NULL", "NULL", "NULL"},
                  {"New", "95.5", "240.25", "client", GetParam() == "sqlite" ? "58.0" : "58"}}));
  EXPECT_EQ(db_rows(url, "SELECT MAX(version) FROM schema_migrations"),
            Rows{{std::to_string(service::store_schema_version())}});
  auto agreed = service::store_verify_rollups(**opened);
  EXPECT_TRUE(agreed) << agreed.reason();
}

// ---- the vote rules -----------------------------------------------------------

constexpr std::int64_t T0 = 1800000000000;  // "now" of the rule and retention cases
// All in milliseconds, so DAY is 24 * 60 * 60000 = 86400000. The 400 days of the retention case
// come to 34560000000, which needs the 64-bit type.
constexpr std::int64_t MINUTE = 60000, HOUR = 60 * MINUTE, DAY = 24 * HOUR;

// Fills in only what the vote and retention rules look at; the measured values keep their
// defaults. No upload_id is set, and the retention case shows that several runs without one are
// stored side by side.
service::Measurement upload_from(const std::string& key, const std::string& bssid,
                                 const std::string& building, std::int64_t at) {
  service::Measurement m;
  m.location = building;
  m.ssid = "CampusNet";
  m.bssid = bssid;
  m.received_at_ms = at;
  m.voter_key = key;
  return m;
}

// A ClientVote brings its rules along and can be refused. A bare service::Vote, as the retention
// and two-instance cases use it, is counted without any upload before it.
service::ClientVote client_vote(const std::string& key, const std::string& bssid, const std::string& building,
                                std::int64_t at) {
  return {service::Vote{bssid, building, key, at}, service::VoteRules{}};
}

// What the voter sent before its vote for the access point under test.
enum class Before { nothing, upload, upload_elsewhere, upload_other_building, upload_16_min_ago };

// One vote of a case, with its expected outcome. The building is an index into CAMPUS_BUILDINGS,
// and counts says whether the store should accept the vote, which is not the same as confirming
// the building.
struct Ballot {
  const char* voter;
  Before before;
  std::size_t building;
  bool counts;
};

// A case replays its ballots in order and then looks up the access point. want is the index of the
// building the lookup should give, or empty when the access point must stay unconfirmed. The cases
// are filled in by position, so a new field in the middle would shift their values.
struct RuleCase {
  const char* name;
  std::vector<Ballot> ballots;
  long votes_so_far = 0;           // other access points the first voter voted for...
  std::int64_t so_far_age = HOUR;  // ...this long before
  std::optional<std::size_t> want;
};

TEST_P(StoreKinds, AVoteCountsOnlyAfterAMatchingUploadAndWithinTheDailyCap) {
  TempDir d;
  const auto url = fresh_url(d);
  auto opened = service::open_store(url);
  ASSERT_EQ(failure_of(opened), "");
  auto& store = **opened;
  // Three different voters confirm a building and two don't, so most cases have two good votes and
  // let the third decide. In the repeated-vote case k1's second vote is accepted on its earlier
  // upload but adds no new voter, so the count stays at two. For the cap, 19 earlier votes leave
  // room for a 20th, while after 20 the next is refused, unless those 20 are 25 hours old.
  const std::vector<RuleCase> cases = {
      {"three keys that uploaded first: confirmed",
       {{"k1", Before::upload, 0, true}, {"k2", Before::upload, 0, true}, {"k3", Before::upload, 0, true}},
       0,
       HOUR,
       0},
      {"three keys that never uploaded: not confirmed",
       {{"k1", Before::nothing, 0, false},
        {"k2", Before::nothing, 0, false},
        {"k3", Before::nothing, 0, false}},
       0,
       HOUR,
       std::nullopt},
      {"a key's repeated vote rides on its own upload, never on another key's",
       {{"k1", Before::upload, 0, true},
        {"k2", Before::upload, 0, true},
        {"k1", Before::nothing, 0, true},
        {"k3", Before::nothing, 0, false}},
       0,
       HOUR,
       std::nullopt},
      {"an upload from another access point",
       {{"k1", Before::upload, 0, true},
        {"k2", Before::upload, 0, true},
        {"k3", Before::upload_elsewhere, 0, false}},
       0,
       HOUR,
       std::nullopt},
      {"an upload naming another building",
       {{"k1", Before::upload, 0, true},
        {"k2", Before::upload, 0, true},
        {"k3", Before::upload_other_building, 0, false}},
       0,
       HOUR,
       std::nullopt},
      {"an upload older than the window",
       {{"k1", Before::upload, 0, true},
        {"k2", Before::upload, 0, true},
        {"k3", Before::upload_16_min_ago, 0, false}},
       0,
       HOUR,
       std::nullopt},
      {"a relabel needs uploads too",
       {{"k1", Before::upload, 0, true},
        {"k2", Before::upload, 0, true},
        {"k3", Before::upload, 0, true},
        {"k4", Before::nothing, 1, false},
        {"k5", Before::nothing, 1, false},
        {"k6", Before::nothing, 1, false},
        {"k7", Before::nothing, 1, false},
        {"k8", Before::nothing, 1, false}},
       0,
       HOUR,
       0},
      {"a key over its daily cap",
       {{"k1", Before::upload, 0, false}, {"k2", Before::upload, 0, true}, {"k3", Before::upload, 0, true}},
       20,
       HOUR,
       std::nullopt},
      {"a key one below its daily cap",
       {{"k1", Before::upload, 0, true}, {"k2", Before::upload, 0, true}, {"k3", Before::upload, 0, true}},
       19,
       HOUR,
       0},
      {"yesterday's votes leave the cap",
       {{"k1", Before::upload, 0, true}, {"k2", Before::upload, 0, true}, {"k3", Before::upload, 0, true}},
       20,
       25 * HOUR,
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    char target[32];
    // The case number goes into the address, so all cases can share one store without touching
    // each other's votes. The eighth case votes on 0a:00:00:00:08:00.
    std::snprintf(target, sizeof target, "0a:00:00:00:%02x:00", n);
    // The same short names recur in each case. The prefix, as in "case8-k1", keeps one case's
    // uploads and daily votes from counting for another.
    auto key = [&](const char* v) { return "case" + std::to_string(n) + "-" + v; };
    const std::string first = key(c.ballots.at(0).voter);
    for (long p = 0; p < c.votes_so_far; ++p) {
      char other[32];
      // Starts at p + 1, so no earlier vote lands on the target, whose last byte is 00. In the
      // eighth case the twentieth of them goes to 0a:00:00:00:08:14, as 20 is 14 in hex.
      std::snprintf(other, sizeof other, "0a:00:00:00:%02x:%02lx", n, p + 1);
      // Sets the earlier votes 1 ms apart, starting so_far_age before T0. With 25 hours and 20
      // votes even the last of them is more than a day old when the ballots begin.
      const std::int64_t at = T0 - c.so_far_age + p;
      std::vector<std::optional<std::string>> refused;
      ASSERT_EQ(failure_of(service::store_commit(store,
                                                 {upload_from(first, other, CAMPUS_BUILDINGS.at(2), at),
                                                  client_vote(first, other, CAMPUS_BUILDINGS.at(2), at)},
                                                 &refused)),
                "");
      // There is one entry per write, and an empty one means accepted. Each earlier vote has to
      // count, or the voter would reach its ballot with fewer votes towards the cap than the case
      // says.
      ASSERT_EQ(refused, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    }
    std::int64_t at = T0;
    for (const auto& b : c.ballots) {
      // Ballots come one second apart, the first at T0 + 1000. Its upload, one minute earlier, is
      // then at T0 - 59000.
      at += 1000;
      const std::string& building = CAMPUS_BUILDINGS.at(b.building);
      std::vector<service::Write> batch;
      // Each kind of upload but the plain one breaks a single condition: another access point with
      // the right building, the right access point with building 3, or the right pair 16 minutes
      // before the vote. A refusal therefore points to one rule.
      switch (b.before) {
        case Before::nothing:
          break;
        case Before::upload:
          batch.push_back(upload_from(key(b.voter), target, building, at - MINUTE));
          break;
        case Before::upload_elsewhere:
          batch.push_back(upload_from(key(b.voter), "0e:00:00:00:00:01", building, at - MINUTE));
          break;
        case Before::upload_other_building:
          batch.push_back(upload_from(key(b.voter), target, CAMPUS_BUILDINGS.at(3), at - MINUTE));
          break;
        case Before::upload_16_min_ago:
          batch.push_back(upload_from(key(b.voter), target, building, at - 16 * MINUTE));
          break;
      }
      // The vote goes in last, after the upload it depends on, in the same commit. That order lets
      // the store find the upload, and it makes refused.back() the verdict on the vote.
      batch.push_back(client_vote(key(b.voter), target, building, at));
      std::vector<std::optional<std::string>> refused;
      ASSERT_EQ(failure_of(service::store_commit(store, batch, &refused)), "");
      ASSERT_EQ(refused.size(), batch.size());
      EXPECT_EQ(!refused.back(), b.counts) << b.voter << ": " << refused.back().value_or("");
      if (!b.counts) {
        // The reason is checked too, so a vote refused under the wrong rule fails the case. Of the
        // two cases with 20 earlier votes only the over-cap one expects a refusal, so there the
        // reason must speak of 24 hours.
        EXPECT_NE(
            refused.back().value_or("").find(c.votes_so_far >= 20 ? "24 hours" : "uploaded a measurement"),
            std::string::npos)
            << refused.back().value_or("");
      }
    }
    // An unconfirmed access point is no error: the lookup succeeds and its building is empty.
    const auto found = service::store_lookup(store, target);
    ASSERT_EQ(failure_of(found), "");
    EXPECT_EQ(found->building, c.want ? std::optional(CAMPUS_BUILDINGS.at(*c.want)) : std::nullopt);
  }
  // Refused votes left nothing behind; every counted one is live.
  EXPECT_EQ(db_rows(url, "SELECT COUNT(*) FROM votes WHERE bssid = '0a:00:00:00:02:00'"), Rows{{"0"}});
}

// ---- retention ---------------------------------------------------------------

TEST_P(StoreKinds, RetentionDeletesOnlyWhatIsOlderThanTheSettingInSmallBatches) {
  TempDir d;
  const auto url = fresh_url(d);
  auto opened = service::open_store(url);
  ASSERT_EQ(failure_of(opened), "");
  auto& store = **opened;
  const std::string& a = CAMPUS_BUILDINGS.at(0);
  const std::string confirmed = "0c:00:00:00:00:01", unconfirmed = "0c:00:00:00:00:02";
  // The network name doubles as the label by which a surviving run is recognised later.
  struct Row {
    const char* ssid;
    std::int64_t at;
    bool kept;
  };
  // The rows sit on both sides of each limit. Exactly 400 days old stays and one millisecond older
  // goes, so only what is strictly older is deleted. The runs of 16 and 14 minutes both stay, but
  // they lie on either side of the 15-minute upload window.
  const std::vector<Row> rows = {
      {"401 days", T0 - 401 * DAY, false},    {"400 days and 1 ms", T0 - 400 * DAY - 1, false},
      {"500 days", T0 - 500 * DAY, false},    {"exactly 400 days", T0 - 400 * DAY, true},
      {"10 days", T0 - 10 * DAY, true},       {"16 minutes", T0 - 16 * MINUTE, true},
      {"14 minutes", T0 - 14 * MINUTE, true},
  };
  std::vector<service::Write> batch;
  for (const auto& r : rows) {
    auto m = upload_from("k-" + std::string(r.ssid), unconfirmed, a, r.at);
    m.ssid = r.ssid;
    batch.push_back(m);
  }
  // Three agreeing votes confirm the first access point although they are 500 days old. The second
  // gets one old and one recent vote, too few to confirm it, so its old vote may be deleted.
  for (const char* k : {"k1", "k2", "k3"}) batch.push_back(service::Vote{confirmed, a, k, T0 - 500 * DAY});
  batch.push_back(service::Vote{unconfirmed, a, "old", T0 - 401 * DAY});
  batch.push_back(service::Vote{unconfirmed, a, "new", T0 - DAY});
  ASSERT_EQ(failure_of(service::store_commit(store, batch)), "");

  service::Housekeeping h;
  h.retention_ms = 400 * DAY;
  h.upload_window_ms = 15 * MINUTE;
  // The time is passed in, so the test doesn't depend on the clock, and 2 limits the batch. Three
  // of the seven runs are too old: this call removes two, leaves five, and reports that there is
  // more to do.
  auto first = service::store_prune(store, h, T0, 2);
  ASSERT_EQ(failure_of(first), "");
  EXPECT_TRUE(first->more);
  EXPECT_EQ(count_rows(url, "measurements"), 5) << "one batch of two";
  int rounds = 1;
  // The first call counts as round one. The limit of 10 ends the loop if more stays true; the
  // three expired runs take two rounds, and the bound of 4 leaves room for votes and upload notes.
  for (auto r = first; r->more && rounds < 10; ++rounds) {
    r = service::store_prune(store, h, T0, 2);
    ASSERT_EQ(failure_of(r), "");
  }
  EXPECT_LE(rounds, 4);
  // The rows that stay are listed above from oldest to newest, which is the order the query
  // returns them in.
  Rows want;
  for (const auto& r : rows)
    if (r.kept) want.push_back({r.ssid});
  EXPECT_EQ(db_rows(url, "SELECT ssid FROM measurements ORDER BY received_at"), want);
  // Votes of a confirmed access point keep counting however old; stale votes
  // on one never confirmed go. Upload notes live for the upload window only.
  EXPECT_EQ(service::store_lookup(store, confirmed)->building, a);
  Rows kept_votes{{confirmed, service::vote_pseudonym("k1", confirmed)},
                  {confirmed, service::vote_pseudonym("k2", confirmed)},
                  {confirmed, service::vote_pseudonym("k3", confirmed)},
                  {unconfirmed, service::vote_pseudonym("new", unconfirmed)}};
  // Rows compare by their first column and then the second, the same order as ORDER BY bssid,
  // voter.
  std::sort(kept_votes.begin(), kept_votes.end());
  EXPECT_EQ(db_rows(url, "SELECT bssid, voter FROM votes ORDER BY bssid, voter"), kept_votes);
  EXPECT_EQ(db_rows(url, "SELECT voter_key FROM uploads"), Rows{{"k-14 minutes"}});
  // The clients' own keys beside their votes last a day at most.
  h.vote_cap_ms = DAY;
  // The body is empty because the pruning happens in the condition. It stops once nothing more is
  // left, or after five rounds. The vote of "new" is exactly one day old and so is still kept,
  // like the run of exactly 400 days.
  for (int i = 0; i < 5 && service::store_prune(store, h, T0, 2)->more; ++i) {
  }
  EXPECT_EQ(db_rows(url, "SELECT voter_key, bssid FROM vote_caps"), (Rows{{"new", unconfirmed}}));

  // Retention off (0) deletes nothing.
  EXPECT_EQ(service::store_prune(store, service::Housekeeping{}, T0 + 1000 * DAY, 2)->deleted, 0u);
  EXPECT_EQ(count_rows(url, "measurements"), static_cast<long>(want.size()));

  // The writer does the same on its own, against the clock, between commits.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The queue goes by the real clock, not by T0, so this run is dated from the current time. The
  // checks at the end look only at names starting with "queue", because how old the other rows are
  // by that clock depends on the day of the run.
  auto old = upload_from("", unconfirmed, a, now - 401 * DAY);
  old.ssid = "queue old";
  ASSERT_EQ(failure_of(service::store_commit(store, {old})), "");
  auto queue = service::start_write_queue(store, 10, 10, h);
  auto fresh = upload_from("", unconfirmed, a, now);
  fresh.ssid = "queue new";
  // Turns the callback into something the test can wait for. The callback holds a reference to
  // this local, which is sound because get() below doesn't return before the value is set.
  std::promise<std::string> stored;
  ASSERT_TRUE(service::enqueue_write(*queue, fresh, [&](const lumora::Result<service::WriteStored>& outcome) {
    stored.set_value(failure_of(outcome));
  }));
  EXPECT_EQ(stored.get_future().get(), "");
  // Pruning happens in the background after the commit, so the test polls its counter for up to
  // 200 * 25 ms = 5 seconds instead of expecting it at once.
  for (int i = 0; i < 200 && service::write_queue_stats(*queue).pruned == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_GE(service::write_queue_stats(*queue).pruned, 1u);
  // Ends the queue before the rows are read, so its writer can't change them between the two
  // queries.
  queue.reset();
  EXPECT_EQ(db_rows(url, "SELECT COUNT(*) FROM measurements WHERE ssid LIKE 'queue%'"), Rows{{"1"}});
  EXPECT_EQ(db_rows(url, "SELECT ssid FROM measurements WHERE ssid LIKE 'queue%'"), Rows{{"queue new"}});
}

// The parameter becomes the end of the test's name, as in Stores/StoreKinds.<test>/sqlite. Such
// names may hold only letters, digits and underscores, so a new store kind has to keep to those.
INSTANTIATE_TEST_SUITE_P(Stores, StoreKinds, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param_info) { return param_info.param; });

TEST(PostgresStore, TwoInstancesSharingOneDatabaseCountEveryVoteOnce) {
  if (pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  const auto url = pg_fresh_database();
  std::vector<service::StorePtr> stores;
  for (int i = 0; i < 2; ++i) {
    auto opened = service::open_store(url);  // the second finds the schema in place
    ASSERT_EQ(failure_of(opened), "");
    stores.push_back(std::move(opened).take());
  }
  // 40 voters split across the instances, in batches, for the same BSSIDs;
  // building 0 gets 3 of every 4 votes.
  std::vector<std::thread> writers;
  // Both threads may count a failed commit, so the counter is atomic. It is checked after the
  // join, as a fatal assertion inside a thread would leave only that thread's function.
  std::atomic<int> failures{0};
  for (int inst = 0; inst < 2; ++inst)
    writers.emplace_back([&, inst] {
      for (int round = 0; round < 5; ++round) {
        std::vector<service::Write> batch;
        for (int v = 0; v < 4; ++v) {
          // Gives each of the numbers 0 to 39 to exactly one vote pair: instance 1, round 2, v 3
          // is 20 + 8 + 3 = 31. The other terms are multiples of 4, so voter % 4 equals v, and the
          // last voter of each batch picks building 1: 10 voters against 30 at each access point.
          const int voter = inst * 20 + round * 4 + v;
          for (const char* bssid : {"0a:00:00:00:00:01", "0a:00:00:00:00:02"})
            batch.push_back(service::Vote{bssid, CAMPUS_BUILDINGS.at(voter % 4 == 3 ? 1 : 0),
                                          "voter-" + std::to_string(voter), 1000 + voter});
        }
        if (!service::store_commit(*stores[static_cast<std::size_t>(inst)], batch)) ++failures;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(
      db_rows(url, "SELECT bssid, building, COUNT(*) FROM votes GROUP BY bssid, building ORDER BY 1, 2"),
      (Rows{{"0a:00:00:00:00:01", CAMPUS_BUILDINGS.at(0), "30"},
            {"0a:00:00:00:00:01", CAMPUS_BUILDINGS.at(1), "10"},
            {"0a:00:00:00:00:02", CAMPUS_BUILDINGS.at(0), "30"},
            {"0a:00:00:00:00:02", CAMPUS_BUILDINGS.at(1), "10"}}));
  // Asks both instances, so each must see the result that came partly from the other's votes.
  for (auto& s : stores)
    EXPECT_EQ(service::store_lookup(*s, "0a:00:00:00:00:02")->building, CAMPUS_BUILDINGS.at(0));
}

// Three uploads and a vote, each upload with its id.
std::vector<service::Write> upload_batch(const std::string& tag) {
  std::vector<service::Write> batch;
  for (int i = 0; i < 3; ++i) {
    service::Measurement m;
    m.location = CAMPUS_BUILDINGS.at(0);
    m.download = 50 + i;
    m.upload = 10;
    m.latency = 12;
    m.score = 70;
    m.ssid = "campus";
    m.bssid = "0a:00:00:00:00:09";
    m.received_at_ms = 1000 + i;
    m.voter_key = "voter-" + std::to_string(i);
    // The id depends on the tag alone: the same tag builds the same batch again, while another tag
    // gives uploads with equal contents that count as new.
    m.upload_id = tag + "-" + std::to_string(i);
    batch.push_back(m);
  }
  batch.push_back(service::Vote{"0a:00:00:00:00:09", CAMPUS_BUILDINGS.at(0), "voter-0", 1000});
  return batch;
}

// What a batch left behind: runs per upload id, votes, and the registry.
Rows stored_state(const std::string& url) {
  Rows out = db_rows(url, "SELECT upload_id, COUNT(*) FROM measurements GROUP BY upload_id ORDER BY 1");
  for (auto& r : db_rows(url, "SELECT bssid, voter, building, voted_at FROM votes ORDER BY 1, 2"))
    out.push_back(r);
  // Including updated_at means that a repeated batch which merely touched the registry row would
  // show up as a difference.
  for (auto& r : db_rows(url, "SELECT bssid, building, updated_at FROM registry ORDER BY 1"))
    out.push_back(r);
  return out;
}

TEST_P(StoreKinds, ABatchStoredAgainKeepsOneCopyOfEachUpload) {
  TempDir d;
  const auto url = fresh_url(d);
  auto opened = service::open_store(url);
  ASSERT_EQ(failure_of(opened), "");
  auto& store = **opened;
  ASSERT_EQ(failure_of(service::store_commit(store, upload_batch("u"))), "");
  const Rows once = stored_state(url);
  // Three upload ids, one vote and one registry row. The registry row is there even though a
  // single vote confirms nothing.
  ASSERT_EQ(once.size(), 5u);
  // Storing the batch again has to succeed, not fail on the duplicates, because a writer that
  // missed the answer to its commit sends the same batch once more.
  ASSERT_EQ(failure_of(service::store_commit(store, upload_batch("u"))), "");
  EXPECT_EQ(stored_state(url), once);
  // The counterpart: these uploads differ from the first ones only in their ids and must all be
  // added, which shows that runs are matched by id and not by their contents.
  ASSERT_EQ(failure_of(service::store_commit(store, upload_batch("w"))), "");
  EXPECT_EQ(count_rows(url, "measurements"), 6);
}

// The writer's connection is cut after its COMMIT reached the server and
// before the answer came back: the outcome is unknown to the store, which
// stores the batch again. Each upload is still there once.
TEST(PostgresStore, ACommitWhoseAnswerIsLostStoresTheBatchOnce) {
  if (pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  const auto url = pg_fresh_database();
  auto opened = service::open_store(url);
  ASSERT_EQ(failure_of(opened), "");
  auto& store = **opened;
  std::atomic<int> commits{0};
  std::atomic<bool> committed_before_cut{false};
  // The hook runs after the COMMIT has been sent, with the connection's socket. It captures locals
  // by reference, so it has to be cleared before the test ends.
  service::set_pg_commit_sent_hook([&](int socket) {
    // Only the first commit is cut. The second is the store's own repeat and has to get through.
    if (commits++ > 0) return;
    // Wait until the server has made the batch visible, then cut.
    for (int i = 0; i < 500 && count_rows(url, "measurements") < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    committed_before_cut = count_rows(url, "measurements") == 3;
    // The answer may already wait in the socket's buffer: put an
    // unconnected socket in the connection's place, so it is never read.
    const int dead = ::socket(AF_INET, SOCK_STREAM, 0);
    ::dup2(dead, socket);
    ::close(dead);
  });
  const std::string err = failure_of(service::store_commit(store, upload_batch("u")));
  service::set_pg_commit_sent_hook(nullptr);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(committed_before_cut);
  // One call for the commit that was cut and one for the repeat. A count of 1 would mean the store
  // gave up or trusted the first commit, and the duplicate check would have proved nothing.
  EXPECT_EQ(commits.load(), 2) << "the batch was not stored again";
  EXPECT_EQ(count_rows(url, "measurements"), 3);
  EXPECT_EQ(db_rows(url, "SELECT COUNT(*) FROM votes"), Rows{{"1"}});
  // The writer goes on over its new connection.
  EXPECT_EQ(failure_of(service::store_commit(store, upload_batch("w"))), "");
  EXPECT_EQ(count_rows(url, "measurements"), 6);
}

// Lookups wait for the reader threads in a bounded queue: with the readers
// held up (the registry locked by another session), the lookups beyond the
// queue are answered at once with an error, and the queued ones later.
TEST(PostgresStore, LookupsBeyondTheQueueAreRefusedAtOnce) {
  if (pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  const auto url = pg_fresh_database();
  auto opened = service::open_store(url);
  ASSERT_EQ(failure_of(opened), "");
  auto& store = **opened;
  PGconn* locker = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  // This lock mode conflicts even with a plain SELECT, so each reader stops at its first look at
  // the registry. The lock lasts until the transaction ends, which is why BEGIN comes with it and
  // the COMMIT below lets the readers go.
  PQclear(PQexec(locker, "BEGIN; LOCK TABLE registry IN ACCESS EXCLUSIVE MODE"));
  constexpr std::size_t extra = 50;
  // Each blocked reader can hold one lookup and the queue holds LOOKUP_QUEUE_LIMIT more, so at
  // least 50 of these find no place.
  const std::size_t total = service::LOOKUP_QUEUE_LIMIT + 4 + extra;  // 4 reader threads
  std::atomic<std::size_t> refused{0}, answered{0};
  for (std::size_t i = 0; i < total; ++i)
    service::store_lookup_async(store, "0a:00:00:00:00:01", [&](lumora::Result<service::Lookup> l) {
      if (!l && l.reason().find("queue full") != std::string::npos) ++refused;
      else if (l) ++answered;
    });
  // The refusals came before any reader could answer.
  EXPECT_GE(refused.load(), extra);
  EXPECT_EQ(answered.load(), 0u);
  PQclear(PQexec(locker, "COMMIT"));
  PQfinish(locker);
  // Waits up to 10 seconds for the queued lookups. Their callbacks refer to this function's
  // locals, so all of them should be done before it returns.
  for (int i = 0; i < 1000 && refused + answered < total; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(refused + answered, total);
  // If the readers have not yet taken a lookup when the loop runs, their four places are missing
  // too, so up to 54 may be refused instead of 50.
  EXPECT_LE(refused.load(), extra + 4);
}

// After its server restarts, the writer's prune reconnects through the
// time-limited connect: a reset connection would come back without the
// statement time limit, and a hung server could then hold the writer.
TEST(PostgresStore, PruneAfterAServerRestartKeepsTheTimeLimit) {
  if (pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  const auto url = pg_fresh_database();
  auto opened = service::open_store(url);
  ASSERT_EQ(failure_of(opened), "");
  auto& store = **opened;
  // Read before the restart as a baseline, so the same value at the end shows that the new
  // connection got the limit again.
  EXPECT_EQ(service::store_writer_statement_timeout(store).value(), "15s");
  // Every other session of the database ends, as in a server restart.
  exec_sql(url,
           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
           "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  // With the upload window set, the prune has old upload notes to look for and so needs the
  // connection.
  service::Housekeeping h;
  h.upload_window_ms = 15 * 60000;
  // The first prune finds the connection gone; the next reconnects.
  (void)service::store_prune(store, h, 1800000000000, 10);
  // This one must succeed, which takes a working new connection; the time limit is then read over
  // that same connection.
  ASSERT_EQ(failure_of(service::store_prune(store, h, 1800000000000, 10)), "");
  EXPECT_EQ(service::store_writer_statement_timeout(store).value(), "15s");
}

// Every PostgreSQL connection of the service carries a connect time limit,
// TCP keep-alives and a statement time limit; the URL's own settings win.
TEST(PostgresStore, ConnectionsCarryTimeLimits) {
  if (pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  const std::string base = pg_base_url();
  const std::string sep = base.find('?') == std::string::npos ? "?" : "&";
  struct Case {
    std::string url;
    const char* connect_timeout;
  };
  const Case cases[] = {{base, "10"}, {base + sep + "connect_timeout=3", "3"}};
  service::DbOptions limited;
  limited.statement_timeout_ms = 1234;
  for (const auto& c : cases) {
    auto connected = service::db_open({true, c.url}, limited);
    ASSERT_EQ(failure_of(connected), "");
    auto used = connected->ops->settings(*connected);
    EXPECT_EQ(used["connect_timeout"], c.connect_timeout) << c.url;
    EXPECT_EQ(used["keepalives"], "1");
    EXPECT_EQ(used["keepalives_idle"], "30");
    EXPECT_EQ(used["tcp_user_timeout"], "30000");
    const auto shown = service::db_rows(*connected, "SHOW statement_timeout");
    ASSERT_EQ(failure_of(shown), "");
    EXPECT_EQ(*shown, (std::vector<service::SqlRow>{{"1234ms"}}));
  }
  // A server that accepts and never speaks: the connect gives up in time.
  net::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = silent.local_endpoint().port();
  limited.statement_timeout_ms = 1000;
  const auto refused = service::db_open(
      {true, "postgresql://127.0.0.1:" + std::to_string(port) + "/x?connect_timeout=2"}, limited);
  EXPECT_NE(failure_of(refused).find("connect"), std::string::npos) << failure_of(refused);
}

}  // namespace
}  // namespace lumora
