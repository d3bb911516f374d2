// The dashboard's kept statistics: the bucket arithmetic on its own, then on
// both stores that the buckets always agree with a recount of the runs
// (inserts, an upload stored twice, retention, a migration, a killed writer)
// and that every view read from them matches the view computed from the
// runs themselves.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "store/rollup.h"
#include "service_stats_fixture.h"
#include "service_testkit.h"
#include "dashboard/stats.h"
#include "exact_stats.h"
#include "result_text.h"

namespace lumora {
namespace {

using namespace lumora::service;
using lumora::testkit::TempDir;
using nlohmann::json;

// ---- the arithmetic -------------------------------------------------------

TEST(Rollup, ThroughputBinsKeepThreeDigitsWithinHalfAPercent) {
  struct Case {
    double value, read_back;
  };
  const Case cases[] = {
      {30, 30},         {6.5, 6.5},    {6.0123, 6.01},   {0.001, 0.001},   {0.0004, 0},
      {0, 0},           {999.6, 1000}, {100000, 100000}, {250000, 100000}, {0.0123456, 0.0123},
      {87654.3, 87700}, {1, 1},        {10, 10},         {0.1, 0.1},       {99.95, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(sig_value_of_bin(sig_bin(c.value)), c.read_back) << c.value;
  // Every value from 0.001 up: read back within the stated bound.
  double worst = 0;
  for (double v = 0.001; v <= 100000; v *= 1.00037) {
    const double back = sig_value_of_bin(sig_bin(v));
    worst = std::max(worst, std::abs(back - v) / v);
  }
  EXPECT_LE(worst, ROLLUP_RELATIVE_ERROR);
  EXPECT_GT(worst, 0.004);  // the sweep reached the bins' widest point
}

// percentile_cont of the values themselves.
double reference_percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const double lo = std::floor(pos);
  const auto i = static_cast<std::size_t>(lo);
  if (i + 1 >= v.size() || pos == lo) return v[i];
  return v[i] + (v[i + 1] - v[i]) * (pos - lo);
}

// The same from the sparse histograms of an access point's figures, also
// merged from parts and with runs counted and taken away again.
TEST(Rollup, ScorePercentilesFromBinsAreTheRunsOwn) {
  std::mt19937 rng(11);
  for (int n : {1, 2, 3, 5, 10, 11, 97, 1000}) {
    std::vector<double> scores;
    Bins b;
    SparseBins sparse, halves[2];
    for (int i = 0; i < n; ++i) {
      const double s = static_cast<double>(rng() % 1001) / 10;
      scores.push_back(s);
      b.add(score_bin(s), 1);
      sparse.add(score_bin(s), 1);
      halves[i % 2].add(score_bin(s), 1);
      const std::int32_t gone = score_bin(static_cast<double>(rng() % 1001) / 10);
      halves[i % 2].add(gone, 1);
      halves[i % 2].add(gone, -1);
    }
    SparseBins merged = halves[1];
    merged.merge(halves[0]);
    EXPECT_EQ(merged.entries, sparse.entries) << n << " runs";
    EXPECT_EQ(merged.total, n);
    for (double p : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0}) {
      EXPECT_EQ(*bins_percentile(b, p, score_of_bin), reference_percentile(scores, p))
          << n << " runs, p " << p;
      EXPECT_EQ(*bins_percentile(merged, p, score_of_bin), reference_percentile(scores, p))
          << n << " runs, p " << p << ", sparse";
    }
    EXPECT_EQ(bins_below(merged, score_bin(50)), bins_below(b, score_bin(50)));
  }
  EXPECT_FALSE(bins_percentile(Bins{}, 0.5, score_of_bin));
  EXPECT_FALSE(bins_percentile(SparseBins{}, 0.5, score_of_bin));
}

// One run at the library's access point, without the optional members.
RunRow library_run() {
  RunRow r;
  r.location = "Library";
  r.received_at = 1710158400000;
  r.score = 72.4;
  r.download = 312.5;
  r.upload = 41.25;
  r.latency = 18.5;
  r.bssid = "00:11:22:33:44:55";
  return r;
}

RunSummary full_summary() {
  RollupDelta d;
  // Latency under load 180.5 ms downloading and 95 ms uploading, signal 66 %.
  RunRow r = library_run();
  r.score_adjusted = 80.1;
  r.device_wifi_standard = "Wi-Fi 6";
  r.download_latency_loaded = 180.5;
  r.upload_latency_loaded = 95;
  r.signal = 66;
  add_run(d, r, +1);
  r.score = 0;
  r.download = 0;
  r.device_wifi_standard.reset();
  r.upload_latency_loaded.reset();
  r.signal.reset();
  add_run(d, r, +1);
  return d.at(RollupKey{static_cast<int>(RollupKind::building), static_cast<int>(Grain::day),
                        day_start(r.received_at), "Library", ""});
}

TEST(Rollup, BucketsReadBackAndDamagedOnesAreRefused) {
  const RunSummary s = full_summary();
  ASSERT_EQ(s.runs, 2);
  const std::string blob = encode_summary(s);
  RunSummary back;
  ASSERT_TRUE(decode_summary(blob, back));
  EXPECT_EQ(encode_summary(back), blob);
  EXPECT_EQ(back.standards, (std::map<std::string, std::int64_t>{{"Wi-Fi 6", 1}, {"unknown", 1}}));
  EXPECT_EQ(back.last_run, 1710158400000);
  // Latency under load and the signal count only the runs that have them;
  // the idle baseline counts every run with either loaded figure.
  EXPECT_EQ(kept_bins(back, "download_latency_loaded").total, 2);
  EXPECT_EQ(kept_bins(back, "upload_latency_loaded").total, 1);
  EXPECT_EQ(back.bins[IDLE_SLOT].total, 2);
  EXPECT_EQ(kept_bins(back, "signal").total, 1);
  EXPECT_EQ(*bins_percentile(kept_bins(back, "signal"), 0.5, percent_of_bin), 66);
  EXPECT_EQ(*bins_percentile(kept_bins(back, "download_latency_loaded"), 0.5, sig_value_of_bin),
            181);  // three digits

  // Cut short anywhere, or with a byte too many: refused, never half read.
  for (std::size_t n = 0; n < blob.size(); ++n) {
    RunSummary x;
    EXPECT_FALSE(decode_summary(blob.substr(0, n), x)) << "cut at " << n;
  }
  struct Damaged {
    const char* what;
    std::string blob;
  };
  std::string oversized = "\x01\x02\x00\x01";  // score histogram with
  oversized += "\x01\xff\xff\x03\x02";         // one bin far out of range
  const Damaged damaged[] = {
      {"a byte too many", blob + '\0'},
      {"unknown format", "\x07" + blob.substr(1)},
      {"bin beyond the largest", oversized},
      {"unknown part", std::string("\x01\x02\x00\x7f", 4)},
      {"part beyond the signal", std::string("\x01\x02\x00\x80\x08", 5)},
  };
  for (const auto& d : damaged) {
    RunSummary x;
    EXPECT_FALSE(decode_summary(d.blob, x)) << d.what;
  }
}

// A bucket stored before latency under load was kept (one run, score 72.4)
// reads as it did, and is written back byte for byte.
TEST(Rollup, ABucketFromBeforeLatencyUnderLoadReadsAsBefore) {
  const std::string old_blob("\x01\x02\x00\x01\x01\xd4\x05\x02", 8);
  RunSummary back;
  ASSERT_TRUE(decode_summary(old_blob, back));
  EXPECT_EQ(back.runs, 1);
  EXPECT_EQ(*bins_percentile(kept_bins(back, "score"), 0.5, score_of_bin), 72.4);
  EXPECT_EQ(kept_bins(back, "download_latency_loaded").total +
                kept_bins(back, "upload_latency_loaded").total + back.bins[IDLE_SLOT].total +
                kept_bins(back, "signal").total,
            0);
  EXPECT_EQ(encode_summary(back), old_blob);
}

TEST(Rollup, BucketStartsFollowTheCalendar) {
  constexpr std::int64_t DAY = 86400000;
  const std::int64_t feb29_2024 = 19782 * DAY;  // 2024-02-29
  EXPECT_EQ(day_text(19782), "2024-02-29");
  EXPECT_EQ(month_start(feb29_2024 + 5000), 19754 * DAY);        // 2024-02-01
  EXPECT_EQ(next_month(19754 * DAY), 19783 * DAY);               // 2024-03-01
  EXPECT_EQ(next_month(month_start(19722 * DAY)), 19723 * DAY);  // 2023-12 -> 2024-01-01
  EXPECT_EQ(day_text(19723), "2024-01-01");
  EXPECT_EQ(quarter_start(feb29_2024 + 14 * 60000 + 59999), feb29_2024);
  EXPECT_EQ(quarter_start(feb29_2024 + 15 * 60000), feb29_2024 + 15 * 60000);
  // 2024-02-29 was a Thursday: its 10:15 is quarter 4 * 96 + 41 of the week.
  EXPECT_EQ(week_quarter(feb29_2024 + 10 * 3600000 + 15 * 60000), 4 * 96 + 41);
  EXPECT_EQ(week_quarter(feb29_2024 + 3 * DAY - 1), 6 * 96 + 95);  // Saturday 23:59
  EXPECT_EQ(week_quarter(feb29_2024 + 3 * DAY), 0);                // Sunday 00:00
}

TEST(Rollup, ARunTakenAwayLeavesNoBucketBehind) {
  std::map<RollupKey, std::string> stored;
  RollupIo io;
  io.get = [&](const RollupKey& k) -> Result<std::optional<std::string>> {
    auto it = stored.find(k);
    return it == stored.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  };
  io.put = [&](const RollupKey& k, std::int64_t runs, const std::string& blob) -> Status {
    if (runs == 0) stored.erase(k);
    else stored[k] = blob;
    return Done{};
  };
  const RunRow r = library_run();
  RollupDelta add, take;
  add_run(add, r, +1);
  add_run(take, r, -1);
  ASSERT_TRUE(apply_delta(add, io));
  // Quarter, day and month of the building and the campus, day and month of
  // the standard and the access point, the building's quarter of the week,
  // the access point's year.
  EXPECT_EQ(stored.size(), 12u);
  ASSERT_TRUE(apply_delta(take, io));
  EXPECT_TRUE(stored.empty());
  // Taking it away twice would leave fewer than no runs: refused.
  ASSERT_TRUE(apply_delta(add, io));
  ASSERT_TRUE(apply_delta(take, io));
  EXPECT_FALSE(apply_delta(take, io));
}

// ---- on the stores --------------------------------------------------------

// Runs spread over `days` days before FIX_NOW: scores on the client's 0.1
// grid, throughputs with two decimals, some without access point, standard
// or adjusted score, a few in a building not on the list.
std::vector<Write> random_runs(int n, int days, unsigned seed, const std::string& id_prefix = "") {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  const std::string places[] = {CAMPUS_BUILDINGS[0], CAMPUS_BUILDINGS[1], CAMPUS_BUILDINGS[3], test::ANNEX};
  const char* standards[] = {"Wi-Fi 6", "Wi-Fi 5", "Wi-Fi 4"};
  std::vector<Write> out;
  for (int i = 0; i < n; ++i) {
    const auto at = test::FIX_NOW - static_cast<std::int64_t>(u(rng) * days * test::DAY);
    const auto p = static_cast<std::size_t>(u(rng) * 4);
    std::optional<std::string> bssid;
    if (u(rng) < 0.8)
      bssid = "00:11:22:33:4" + std::to_string(p) + ":0" + std::to_string(static_cast<int>(u(rng) * 6));
    std::optional<std::string> standard;
    if (u(rng) < 0.7) standard = standards[static_cast<std::size_t>(u(rng) * 3)];
    std::optional<double> adjusted;
    const double score = std::round(u(rng) * 1000) / 10;
    if (u(rng) < 0.6) adjusted = std::min(100.0, score + 5);
    Measurement m =
        test::run(places[p], at, score, std::round(u(rng) * 40000) / 100, std::round(u(rng) * 9000) / 100,
                  std::round(u(rng) * 30000) / 100, bssid, standard, adjusted);
    if (!id_prefix.empty()) m.upload_id = id_prefix + std::to_string(i);
    // Latency under load and the signal, from a generator of their own so
    // that the runs above stay as they were: most runs have some of them.
    std::mt19937_64 extra(seed * 7919 + static_cast<unsigned>(i));
    std::uniform_real_distribution<double> v(0, 1);
    if (v(extra) < 0.6) m.download_latency_loaded = std::round(v(extra) * 90000) / 100;
    if (v(extra) < 0.5) {
      m.upload_latency_loaded = std::round(v(extra) * 150000) / 100;
      m.upload_latency_source = v(extra) < 0.5 ? "client" : "server";
    }
    if (v(extra) < 0.7) m.signal = std::round(v(extra) * 100);
    // The link's evidence, from a third generator: some runs know the
    // signal in dBm, the band (a few frequencies in none), the width and
    // the rx PHY rate; others only some of them, or none.
    std::mt19937_64 link(seed * 104729 + static_cast<unsigned>(i));
    std::uniform_real_distribution<double> w(0, 1);
    if (w(link) < 0.5) m.signal_dbm = -40 - std::round(w(link) * 50);
    if (w(link) < 0.6) {
      constexpr double frequencies[] = {2412, 2437, 5180, 5500, 5955, 6415, 3000};
      m.frequency_mhz = frequencies[static_cast<std::size_t>(w(link) * 7)];
    }
    if (w(link) < 0.5) m.channel_width_mhz = CHANNEL_WIDTHS[static_cast<std::size_t>(w(link) * 5)];
    if (w(link) < 0.55) m.rx_rate_mbps = std::round(w(link) * 24000) / 10;
    // What the verdicts read besides, from a fourth generator: the
    // gateway's round trips, loss and jitter, retries, the OS whose tool
    // the percentage came from, and the client's tag at its access point
    // (a few clients each; older runs have none).
    std::mt19937_64 verdict(seed * 15485863 + static_cast<unsigned>(i));
    std::uniform_real_distribution<double> x(0, 1);
    if (x(verdict) < 0.5) {
      m.gateway_latency = std::round(x(verdict) * 200) / 10;
      if (x(verdict) < 0.8) m.gateway_latency_download_loaded = std::round(x(verdict) * 3000) / 10;
      if (x(verdict) < 0.6) m.gateway_latency_upload_loaded = std::round(x(verdict) * 1500) / 10;
    }
    m.jitter = std::round(x(verdict) * 1200) / 100;
    m.packet_loss = x(verdict) < 0.8 ? 0 : std::round(x(verdict) * 150) / 10;
    if (x(verdict) < 0.5) m.tx_retries_percent = std::round(x(verdict) * 600) / 10;
    if (x(verdict) < 0.3) m.device_os = "Windows";
    if (m.bssid && x(verdict) < 0.9)
      m.client_tag = "tag-" + *m.bssid + "-" + std::to_string(static_cast<int>(x(verdict) * 5));
    out.push_back(std::move(m));
  }
  return out;
}

// Changes either store's database behind the store's back.
void change_db(const std::string& url, const std::string& sql) {
  if (url.rfind("postgres", 0) == 0) {
    testkit::pg_rows(url, sql);
    return;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(url.substr(7).c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
      << (msg ? msg : "") << " in " << sql;
  sqlite3_free(msg);
  sqlite3_close(db);
}

class KeptStats : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql" && testkit::pg_base_url().empty())
      GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
    url = GetParam() == "postgresql" ? testkit::pg_fresh_database() : "sqlite:" + dir.file("lumora.db");
  }
  StorePtr open() {
    auto s = open_store(url);
    if (!s) {
      ADD_FAILURE() << s.reason();
      return nullptr;
    }
    return std::move(s).take();
  }
  TempDir dir;
  std::string url;
};

TEST_P(KeptStats, AgreeWithARecountAfterEveryChange) {
  StorePtr store = open();
  ASSERT_TRUE(store);
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const auto batch = random_runs(400, 75, 3, "upload-");
  const Step steps[] = {
      {"inserts over three months", [&] { ASSERT_EQ(failure_of(store_commit(*store, batch)), ""); }},
      {"the same uploads stored again", [&] { ASSERT_EQ(failure_of(store_commit(*store, batch)), ""); }},
      {"more runs with votes among them",
       [&] {
         auto more = random_runs(150, 10, 4);
         more.push_back(Vote{"00:11:22:33:40:01", CAMPUS_BUILDINGS[0], "voter", test::FIX_NOW});
         ASSERT_EQ(failure_of(store_commit(*store, more)), "");
       }},
      {"retention in small batches, cutting through a month",
       [&] {
         Housekeeping h;
         h.retention_ms = 40 * test::DAY;
         for (int round = 0; round < 100; ++round) {
           auto r = store_prune(*store, h, test::FIX_NOW, 7);
           ASSERT_EQ(failure_of(r), "");
           if (!r->more) break;
         }
         EXPECT_EQ(std::stol(testkit::db_rows(url, "SELECT COUNT(*) FROM measurements WHERE received_at < " +
                                                       std::to_string(test::FIX_NOW - 40 * test::DAY))[0][0]),
                   0);
       }},
      {"a store from before the access points' years, migrated",
       [&] {
         store.reset();
         change_db(url, "DELETE FROM rollups WHERE grain = 4");
         change_db(url, "DELETE FROM schema_migrations WHERE version >= 12");
         store = open();
         ASSERT_TRUE(store);
         EXPECT_GT(std::stol(testkit::db_rows(url, "SELECT COUNT(*) FROM rollups WHERE grain = 4")[0][0]), 0);
       }},
      {"a store from before the kept statistics, migrated",
       [&] {
         store.reset();
         change_db(url, "DROP TABLE rollups");
         // (and what came after them: the votes' pseudonyms)
         change_db(url, "DROP TABLE vote_caps");
         change_db(url, "ALTER TABLE votes RENAME COLUMN voter TO voter_key");
         change_db(url, "CREATE INDEX votes_voter ON votes (voter_key, voted_at)");
         // (and latency under load and the link's evidence: those runs
         // lose them, as a store from before never had them)
         for (const RunMember& r : RUN_MEMBERS)
           if (r.since >= 8) change_db(url, "ALTER TABLE measurements DROP COLUMN " + std::string(r.column));
         change_db(url, "ALTER TABLE measurements DROP COLUMN client_tag");
         change_db(url, "DELETE FROM schema_migrations WHERE version >= 6");
         store = open();
         ASSERT_TRUE(store);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto st = store_verify_rollups(*store);
    EXPECT_TRUE(st) << st.reason();
  }
  EXPECT_GT(std::stol(testkit::db_rows(url, "SELECT COUNT(*) FROM rollups")[0][0]), 100);
  // The check has teeth: a bucket lost.
  change_db(url,
            "DELETE FROM rollups WHERE kind = 3 AND grain = 1 AND start_ms = (SELECT MAX(start_ms) FROM "
            "rollups WHERE kind = 3 AND grain = 1)");
  auto lost = store_verify_rollups(*store);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.reason().find("missing"), std::string::npos) << lost.reason();
}

TEST_P(KeptStats, AWriterKilledInTheMiddleOfABatchLeavesThemWithTheRuns) {
  ASSERT_TRUE(open());  // creates the schema before the writer starts
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A writer that commits batches of runs until it is killed.
    auto s = open_store(url);
    if (!s.ok()) _exit(2);
    for (unsigned i = 0;; ++i)
      if (!store_commit(**s, random_runs(300, 60, 100 + i))) _exit(3);
  }
  // Kill it once a few batches are in, at a moment unrelated to its commits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testkit::count_rows(url, "measurements") < 900 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(13));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
  StorePtr store = open();
  ASSERT_TRUE(store);
  EXPECT_GE(testkit::count_rows(url, "measurements"), 900);
  auto st = store_verify_rollups(*store);
  EXPECT_TRUE(st) << st.reason();
}

// Numbers equal (scores and shares to 1e-9, the percentile of the same
// values either way) or, for throughputs, PHY rates and latency, within the
// bound.
// `increase_bound`: for an increase under load (a loaded median less an idle
// one, each within the bound), how far the two may differ.
void expect_same(const json& kept, const json& exact, const std::string& key, const std::string& path,
                 std::optional<double> increase_bound = std::nullopt) {
  if (exact.is_number_float() || kept.is_number_float()) {
    ASSERT_TRUE(kept.is_number() && exact.is_number()) << path << ": " << kept << " against " << exact;
    const double a = kept.get<double>(), b = exact.get<double>();
    const bool approximate =
        key.find("download") != std::string::npos || key.find("upload") != std::string::npos ||
        key.find("latency") != std::string::npos || key.find("_rate_") != std::string::npos;
    if (increase_bound) EXPECT_LE(std::abs(a - b), *increase_bound) << path;
    else if (approximate) EXPECT_LE(std::abs(a - b), ROLLUP_RELATIVE_ERROR * std::abs(b) + 1e-12) << path;
    else EXPECT_NEAR(a, b, 1e-9) << path;
    return;
  }
  ASSERT_EQ(kept.type(), exact.type()) << path << ": " << kept << " against " << exact;
  if (exact.is_object()) {
    ASSERT_EQ(kept.size(), exact.size()) << path << ": " << kept << " against " << exact;
    for (const auto& [k, v] : exact.items()) {
      ASSERT_TRUE(kept.contains(k)) << path << "." << k;
      std::optional<double> bound;
      const auto rise = k.find("_latency_increase");
      if (rise != std::string::npos && v.is_number()) {
        // The loaded median beside it, and the idle one it was read against.
        const json& loaded = exact["median_" + k.substr(0, rise) + "_latency_loaded"];
        const double idle = loaded.get<double>() - v.get<double>();
        bound = ROLLUP_RELATIVE_ERROR * (std::abs(loaded.get<double>()) + std::abs(idle)) + 1e-9;
      }
      expect_same(kept[k], v, k, path + "." + k, bound);
    }
  } else if (exact.is_array()) {
    ASSERT_EQ(kept.size(), exact.size()) << path << ": " << kept << " against " << exact;
    for (std::size_t i = 0; i < exact.size(); ++i)
      expect_same(kept[i], exact[i], key, path + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(kept, exact) << path;
  }
}

TEST_P(KeptStats, EveryViewMatchesTheOneComputedFromTheRuns) {
  StorePtr store = open();
  ASSERT_TRUE(store);
  ASSERT_EQ(failure_of(store_commit(*store, random_runs(600, 70, 9))), "");
  ASSERT_EQ(failure_of(store_commit(*store, test::fixture_writes())), "");
  auto opened = open_stats(url);
  ASSERT_EQ(failure_of(opened), "");
  StatsDb& db = **opened;
  auto reference = test::open_exact_stats(url);
  ASSERT_EQ(failure_of(reference), "");
  test::ExactStats& exact = *reference;
  // Offsets of real time zones, on and off the hour; 7 and -8 minutes are
  // none, and are shown as the nearest quarter hour (0 and -15).
  for (int tz : {0, 60, 330, -210, 345, -600, 7, -8}) {
    // 30 hours: a range that starts early in a day (its day's bucket less
    // the runs before it).
    for (std::int64_t length : {test::DAY, 7 * test::DAY, 30 * test::DAY, std::int64_t{0}, 30 * test::DAY / 24}) {
      SCOPED_TRACE("tz " + std::to_string(tz) + ", range " + std::to_string(length / (test::DAY / 24)) +
                   " hours");
      const StatsQuery q{length ? test::FIX_NOW - length : 0, tz};
      StatsQuery shown = q;
      shown.tz_minutes = tz == 7 ? 0 : tz == -8 ? -15 : tz;
      auto a = stats_buildings(db, q), b = test::exact_buildings(exact, shown);
      ASSERT_EQ(failure_of(a), "");
      ASSERT_EQ(failure_of(b), "");
      expect_same(a.value(), b.value(), "", "buildings");
      for (const std::string& name :
           {CAMPUS_BUILDINGS[0], test::ANNEX, CAMPUS_BUILDINGS[5], std::string("Nowhere")}) {
        auto x = stats_building(db, name, q), y = test::exact_building(exact, name, shown);
        ASSERT_EQ(failure_of(x), "");
        ASSERT_EQ(failure_of(y), "");
        expect_same(x.value(), y.value(), "", "building " + name);
      }
      for (int min_runs : {1, 3}) {
        auto x = stats_campus(db, q, min_runs), y = test::exact_campus(exact, shown, min_runs);
        ASSERT_EQ(failure_of(x), "");
        ASSERT_EQ(failure_of(y), "");
        expect_same(x.value(), y.value(), "", "campus");
      }
      // What the verdicts read of each access point, and the verdicts.
      auto figures = stats_ap_figures(db, q);
      auto exact_figures = test::exact_ap_figures_json(exact, shown);
      ASSERT_EQ(failure_of(figures), "");
      ASSERT_EQ(failure_of(exact_figures), "");
      expect_same(json(*figures), json(*exact_figures), "", "access point figures");
      auto verdicts = stats_diagnosis(db, q), exact_verdicts = test::exact_diagnosis(exact, shown);
      ASSERT_EQ(failure_of(verdicts), "");
      ASSERT_EQ(failure_of(exact_verdicts), "");
      // The evidence's figures are those compared above, each printed whole:
      // within the bound they may round apart, so its words are compared.
      auto words = [](json view) {
        for (auto& ap : view["access_points"])
          ap["evidence"] = std::regex_replace(ap["evidence"].get<std::string>(), std::regex("-?[0-9]+"), "N");
        return view;
      };
      expect_same(words(*verdicts), words(*exact_verdicts), "", "diagnosis");
      if (tz == 0 && length == 0) {
        // The runs give the rules something to decide: several causes.
        std::set<std::string> causes;
        for (const auto& ap : (*verdicts)["access_points"]) causes.insert(ap["cause"].get<std::string>());
        EXPECT_GE(causes.size(), 3u) << verdicts->dump();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, KeptStats, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace lumora
