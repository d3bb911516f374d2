// Dashboard statistics on a small fixed collection with hand-computed
// medians and percentiles, on SQLite and (with LUMORA_TEST_PG_URL) on
// PostgreSQL: both stores must give the same figures.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>

#include "service_stats_fixture.h"
#include "dashboard/stats.h"
#include "exact_stats.h"
#include "result_text.h"
#include "store/rollup.h"

using namespace lumora::service;
using namespace lumora::test;
using lumora::CAMPUS_BUILDINGS;
using nlohmann::json;

namespace {

struct Opened {
  std::unique_ptr<TestDb> db;
  StorePtr store;
  StatsDbPtr stats;
};

class Stats : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    o.db = make_test_db(GetParam());
    if (!o.db) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
    ASSERT_EQ(o.db->error, "");
    auto s = open_store(o.db->url);
    ASSERT_EQ(failure_of(s), "");
    o.store = std::move(s).take();
    ASSERT_EQ(failure_of(store_commit(*o.store, fixture_writes())), "");
    auto st = open_stats(o.db->url);
    ASSERT_EQ(failure_of(st), "");
    o.stats = std::move(st).take();
  }
  // The exact reference over the same database.
  lumora::Result<ExactStats> exact_stats() { return open_exact_stats(o.db->url); }
  Opened o;
};

StatsQuery since(std::int64_t length, int tz = 0) { return {length ? FIX_NOW - length : 0, tz}; }

const json& row_named(const json& list, const std::string& name) {
  for (const auto& r : list)
    if (r["name"] == name) return r;
  static const json none;
  ADD_FAILURE() << "no row for " << name;
  return none;
}

void expect_num(const json& v, double want, const std::string& what) {
  ASSERT_TRUE(v.is_number()) << what << " is " << v.dump();
  EXPECT_NEAR(v.get<double>(), want, 1e-9) << what;
}

TEST_P(Stats, BuildingTableOverAllTime) {
  auto r = stats_buildings(*o.stats, since(0));
  ASSERT_EQ(failure_of(r), "");
  const json& list = r.value()["buildings"];
  // Every campus building, then the location that is not on the list.
  ASSERT_EQ(list.size(), CAMPUS_BUILDINGS.size() + 1);
  EXPECT_EQ(list[0]["name"], building_a());
  EXPECT_EQ(list.back()["name"], ANNEX);
  EXPECT_EQ(list.back()["listed"], false);

  struct Want {
    std::string name;
    int runs;
    double median, p10, down, up, lat, poor;
    std::int64_t last;
  };
  const Want wants[] = {
      {building_a(), 5, 65, 32, 30, 6, 30, 0.4, FIX_NOW - 2 * HOUR},
      {building_b(), 4, 51, 41.2, 6.5, 2, 40, 0.75, FIX_NOW - HOUR},
      {ANNEX, 1, 10, 10, 1, 1, 300, 1, MON + 3 * DAY},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    const json& row = row_named(list, w.name);
    EXPECT_EQ(row["runs"], w.runs);
    expect_num(row["median_score"], w.median, "median score");
    expect_num(row["p10_score"], w.p10, "10th percentile");
    expect_num(row["median_download"], w.down, "median download");
    expect_num(row["median_upload"], w.up, "median upload");
    expect_num(row["median_latency"], w.lat, "median latency");
    expect_num(row["poor_share"], w.poor, "D/F share");
    EXPECT_EQ(row["last_run"], w.last);
  }
  EXPECT_EQ(row_named(list, building_a())["standards"],
            json::parse(R"([{"standard":"Wi-Fi 6","runs":4},{"standard":"Wi-Fi 4","runs":1}])"));
  EXPECT_EQ(row_named(list, building_b())["standards"],
            json::parse(R"([{"standard":"unknown","runs":3},{"standard":"Wi-Fi 5","runs":1}])"));
  const json& idle = row_named(list, building_empty());
  EXPECT_EQ(idle["runs"], 0);
  EXPECT_TRUE(idle["median_score"].is_null());
  EXPECT_TRUE(idle["last_run"].is_null());
  EXPECT_EQ(idle["standards"], json::array());
}

TEST_P(Stats, TimeRangeFiltersEveryFigure) {
  struct Case {
    std::int64_t length;
    int runs_a;
    double median_a;
    int runs_b;
  };
  const Case cases[] = {{DAY, 2, 87.5, 1}, {7 * DAY, 3, 80, 4}, {30 * DAY, 5, 65, 4}, {0, 5, 65, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE("range length " + std::to_string(c.length));
    auto t = stats_buildings(*o.stats, since(c.length));
    ASSERT_EQ(failure_of(t), "");
    EXPECT_EQ(row_named(t.value()["buildings"], building_a())["runs"], c.runs_a);
    expect_num(row_named(t.value()["buildings"], building_a())["median_score"], c.median_a, "median A");
    EXPECT_EQ(row_named(t.value()["buildings"], building_b())["runs"], c.runs_b);
    auto one = stats_building(*o.stats, building_a(), since(c.length));
    ASSERT_EQ(failure_of(one), "");
    EXPECT_EQ(one.value()["summary"]["runs"], c.runs_a);
    int graded = 0;
    for (const auto& [g, n] : one.value()["grades"].items()) graded += n.get<int>();
    EXPECT_EQ(graded, c.runs_a);
    auto campus = stats_campus(*o.stats, since(c.length));
    ASSERT_EQ(failure_of(campus), "");
    int daily = 0;
    for (const auto& d : campus.value()["daily"]) daily += d["runs"].get<int>();
    EXPECT_EQ(daily, campus.value()["summary"]["runs"].get<int>());
  }
  // The annex's run is three days before the last day: only the longer ranges hold it.
  auto day = stats_campus(*o.stats, since(DAY));
  EXPECT_EQ(day.value()["summary"]["runs"], 3);
}

TEST_P(Stats, OneBuildingDailySpreadHeatMapGradesAndAccessPoints) {
  auto r = stats_building(*o.stats, building_a(), since(0));
  ASSERT_EQ(failure_of(r), "");
  const json& b = r.value();
  EXPECT_EQ(b["summary"]["runs"], 5);
  // Monday: 20 and 50, so the percentiles interpolate between them.
  const json daily = json::parse(R"([
    {"day":"2024-03-04","runs":2,"p10":23.0,"p25":27.5,"median":35.0,"p75":42.5,"p90":47.0},
    {"day":"2024-03-05","runs":1,"p10":65.0,"p25":65.0,"median":65.0,"p75":65.0,"p90":65.0},
    {"day":"2024-03-10","runs":1,"p10":80.0,"p25":80.0,"median":80.0,"p75":80.0,"p90":80.0},
    {"day":"2024-03-11","runs":1,"p10":95.0,"p25":95.0,"median":95.0,"p75":95.0,"p90":95.0}])");
  ASSERT_EQ(b["daily"].size(), daily.size());
  for (std::size_t i = 0; i < daily.size(); ++i)
    for (const auto& [k, v] : daily[i].items()) {
      if (v.is_number_float())
        expect_num(b["daily"][i][k], v.get<double>(), daily[i]["day"].get<std::string>() + " " + k);
      else EXPECT_EQ(b["daily"][i][k], v) << k;
    }
  EXPECT_EQ(b["heatmap"], json::parse(R"([
    {"dow":0,"hour":23,"runs":1,"median":80.0},{"dow":1,"hour":8,"runs":1,"median":20.0},
    {"dow":1,"hour":9,"runs":1,"median":50.0},{"dow":1,"hour":10,"runs":1,"median":95.0},
    {"dow":2,"hour":14,"runs":1,"median":65.0}])"));
  EXPECT_EQ(b["grades"], json::parse(R"({"A+":1,"A":1,"B":0,"C":1,"D":1,"F":1})"));
  // AP1 (20, 50, 65) confirmed by three votes against one; AP2 (80) has one
  // vote and no confirmation; the run without a BSSID is in no row.
  ASSERT_EQ(b["access_points"].size(), 2u);
  const json& ap1 = b["access_points"][0];
  EXPECT_EQ(ap1["bssid"], AP1);
  EXPECT_EQ(ap1["runs"], 3);
  expect_num(ap1["median_score"], 50, "AP1 median");
  // Every score figure carries its grade letter, so the page needs no bands.
  EXPECT_EQ(ap1["median_score_grade"], "D");
  EXPECT_EQ(b["access_points"][1]["median_score_grade"], "A");
  EXPECT_EQ(b["summary"]["median_score_grade"], "C") << b["summary"];  // 65
  EXPECT_EQ(b["summary"]["p10_score_grade"], "F") << b["summary"];
  EXPECT_EQ(ap1["registry_building"], building_a());
  EXPECT_EQ(ap1["confirmed_at"], MON + DAY);
  EXPECT_EQ(ap1["votes"], json::parse(R"([{"building":")" + building_a() + R"(","votes":3},{"building":")" +
                                      building_b() + R"(","votes":1}])"));
  const json& ap2 = b["access_points"][1];
  EXPECT_EQ(ap2["bssid"], AP2);
  EXPECT_TRUE(ap2["registry_building"].is_null());
  EXPECT_EQ(ap2["votes"].size(), 1u);
  // Voter keys never leave the database.
  EXPECT_EQ(b.dump().find("voter-key"), std::string::npos);
  EXPECT_EQ(b.dump().find("\"v1\""), std::string::npos);
}

TEST_P(Stats, ViewerTimeZoneMovesDaysAndHours) {
  // One hour east of UTC, Sunday 23:30 becomes Monday 00:30 on 2024-03-11.
  auto r = stats_building(*o.stats, building_a(), since(0, 60));
  ASSERT_EQ(failure_of(r), "");
  const json& daily = r.value()["daily"];
  ASSERT_EQ(daily.size(), 3u);
  EXPECT_EQ(daily[2]["day"], "2024-03-11");
  EXPECT_EQ(daily[2]["runs"], 2);
  expect_num(daily[2]["median"], 87.5, "median of 80 and 95");
  EXPECT_EQ(r.value()["heatmap"][0], json::parse(R"({"dow":1,"hour":0,"runs":1,"median":80.0})"));
  auto west = stats_building(*o.stats, building_a(), since(0, -600));
  EXPECT_EQ(west.value()["daily"][0]["day"], "2024-03-03");  // 08:30 UTC is 22:30 the day before
}

TEST_P(Stats, CampusAbsoluteAgainstRelativeAndWorstAccessPoints) {
  auto r = stats_campus(*o.stats, since(0));
  ASSERT_EQ(failure_of(r), "");
  const json& s = r.value()["summary"];
  EXPECT_EQ(s["runs"], 10);
  expect_num(s["median_score"], 54, "median of all ten");
  // Relative: the adjusted score, or the score where the adapter was unknown.
  expect_num(s["median_adjusted"], 59, "relative median");
  expect_num(s["poor_share"], 0.6, "D/F share");
  expect_num(s["poor_share_adjusted"], 0.5, "relative D/F share");
  const json& std0 = r.value()["standards"][0];
  EXPECT_EQ(std0["standard"], "Wi-Fi 6");
  EXPECT_EQ(std0["runs"], 4);
  expect_num(std0["median_score"], 57.5, "Wi-Fi 6 median");
  expect_num(std0["median_adjusted"], 65, "Wi-Fi 6 relative median");
  std::vector<std::string> order;
  for (const auto& x : r.value()["standards"]) order.push_back(x["standard"]);
  EXPECT_EQ(order, (std::vector<std::string>{"Wi-Fi 6", "unknown", "Wi-Fi 4", "Wi-Fi 5"}));
  // Access points with at least three runs, lowest median first.
  const json& worst = r.value()["worst_access_points"];
  ASSERT_EQ(worst.size(), 2u);
  EXPECT_EQ(worst[0]["bssid"], AP1);
  expect_num(worst[0]["median_score"], 50, "AP1");
  EXPECT_EQ(worst[0]["registry_building"], building_a());
  EXPECT_EQ(worst[1]["bssid"], AP3);
  expect_num(worst[1]["median_score"], 51, "AP3");
  EXPECT_EQ(worst[1]["location"], building_b());
  EXPECT_TRUE(worst[1]["registry_building"].is_null());
  EXPECT_EQ(stats_campus(*o.stats, since(0), 1).value()["worst_access_points"].size(), 3u);
  const json daily = r.value()["daily"];
  EXPECT_EQ(daily[0]["day"], "2024-03-04");
  expect_num(daily[0]["median_adjusted"], 45, "Monday relative (30, 60)");
}

TEST_P(Stats, BuildingsWithoutRunsAndUnknownNames) {
  auto empty = stats_building(*o.stats, building_empty(), since(0));
  ASSERT_EQ(failure_of(empty), "");
  EXPECT_EQ(empty.value()["summary"]["runs"], 0);
  EXPECT_EQ(empty.value()["daily"], json::array());
  EXPECT_EQ(empty.value()["grades"]["F"], 0);
  auto annex = stats_building(*o.stats, ANNEX, since(0));
  EXPECT_EQ(annex.value()["summary"]["listed"], false);
  EXPECT_EQ(annex.value()["summary"]["runs"], 1);
  auto none = stats_building(*o.stats, "No Such Hall'; DROP TABLE measurements; --", since(0));
  EXPECT_EQ(failure_of(none), "");
  EXPECT_TRUE(none.value().is_null());
  EXPECT_EQ(stats_buildings(*o.stats, since(0)).value()["buildings"][0]["runs"], 5);
}

TEST_P(Stats, VersionChangesWithNewRunsAndVotes) {
  const std::string v0 = stats_version(*o.stats).value();
  ASSERT_FALSE(v0.empty());
  EXPECT_EQ(stats_version(*o.stats).value(), v0);
  ASSERT_EQ(failure_of(store_commit(
                *o.store, {run(building_b(), FIX_NOW, 90, 1, 1, 1, AP3, std::nullopt, std::nullopt)})),
            "");
  const std::string v1 = stats_version(*o.stats).value();
  EXPECT_NE(v1, v0);
  ASSERT_EQ(failure_of(store_commit(*o.store, {Vote{AP3, building_b(), "v9", FIX_NOW + 5}})), "");
  EXPECT_NE(stats_version(*o.stats).value(), v1);
}

// Latency under load counts only the runs that measured it, and its increase
// is read against the idle latency of those same runs. Both ways of
// computing a view give the hand-computed figures (every value has at most
// three digits, so the kept bins hold it exactly).
TEST_P(Stats, LatencyUnderLoadAndSignalFromTheRunsThatMeasuredThem) {
  struct Want {
    const char* what;
    std::optional<double> down, up, down_rise, up_rise, signal;
  };
  auto expect_loaded = [](const json& j, const Want& w) {
    SCOPED_TRACE(w.what);
    const std::pair<const char*, std::optional<double>> figures[] = {
        {"median_download_latency_loaded", w.down},
        {"median_upload_latency_loaded", w.up},
        {"download_latency_increase", w.down_rise},
        {"upload_latency_increase", w.up_rise},
        {"median_signal", w.signal}};
    for (const auto& [key, want] : figures) {
      if (!want) {
        EXPECT_TRUE(!j.contains(key) || j[key].is_null()) << key << ": " << j.value(key, json());
      } else {
        expect_num(j[key], *want, key);
      }
    }
  };
  auto reference = exact_stats();
  ASSERT_EQ(failure_of(reference), "");
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "from the runs" : "from the kept statistics");
    const StatsQuery q = since(0);
    auto buildings = [&] { return exact ? exact_buildings(*reference, q) : stats_buildings(*o.stats, q); };
    auto building = [&](const std::string& name) {
      return exact ? exact_building(*reference, name, q) : stats_building(*o.stats, name, q);
    };
    auto campus_of = [&](int min_runs) {
      return exact ? exact_campus(*reference, q, min_runs) : stats_campus(*o.stats, q, min_runs);
    };
    auto table = buildings();
    ASSERT_EQ(failure_of(table), "");
    const json& list = table.value()["buildings"];
    expect_loaded(row_named(list, building_a()), {"building A", 60, 81, 40, 61, 60});
    expect_loaded(row_named(list, building_b()), {"building B", 150, 160, 100, 110, 35});
    expect_loaded(row_named(list, ANNEX), {"the annex, no run under load", {}, {}, {}, {}, {}});
    expect_loaded(row_named(list, building_empty()), {"a building without runs", {}, {}, {}, {}, {}});

    auto one = building(building_a());
    ASSERT_EQ(failure_of(one), "");
    expect_loaded(one.value()["summary"], {"building A's view", 60, 81, 40, 61, 60});
    std::map<std::string, json> aps;
    for (const auto& ap : one.value()["access_points"]) aps[ap["bssid"].get<std::string>()] = ap;
    ASSERT_EQ(aps.size(), 2u);
    expect_loaded(aps[AP1], {"AP1", 70, 110, 55, 95, 50});
    expect_loaded(aps[AP2], {"AP2", 45, 52, 5, 12, 90});

    auto campus = campus_of(3);
    ASSERT_EQ(failure_of(campus), "");
    expect_loaded(campus.value()["summary"], {"campus", 85, 115, 55, 85, {}});
    EXPECT_FALSE(campus.value()["summary"].contains("median_signal"));
    // Three runs under load at least: AP3 alone. With one, every access
    // point, the largest increase (download or upload) first.
    const json& worst = campus.value()["worst_loaded_access_points"];
    ASSERT_EQ(worst.size(), 1u) << worst;
    EXPECT_EQ(worst[0]["bssid"], AP3);
    EXPECT_EQ(worst[0]["location"], building_b());
    EXPECT_EQ(worst[0]["runs"], 3);
    expect_loaded(worst[0], {"AP3", 150, 160, 100, 110, 35});
    // Its link figures beside them: one run of three knew them.
    EXPECT_EQ(worst[0]["median_signal_dbm"], -71) << worst;
    EXPECT_EQ(worst[0]["band"], "2.4 GHz");
    EXPECT_EQ(worst[0]["channel_width_mhz"], 20);
    EXPECT_NEAR(worst[0]["median_rx_rate_mbps"].get<double>(), 144.4, 144.4 * ROLLUP_RELATIVE_ERROR);
    auto any = campus_of(1);
    ASSERT_EQ(failure_of(any), "");
    std::vector<std::string> order;
    for (const auto& x : any.value()["worst_loaded_access_points"]) order.push_back(x["bssid"]);
    EXPECT_EQ(order, (std::vector<std::string>{AP3, AP1, AP2}));
    EXPECT_EQ(any.value()["worst_loaded_access_points"][1]["registry_building"], building_a());
    EXPECT_EQ(any.value()["worst_loaded_access_points"][1]["runs"], 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Stats, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

TEST(StatsOpen, RefusesMissingDatabaseOrSchema) {
  auto missing = open_stats("sqlite:/nonexistent/dir/lumora.db");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.reason().find("cannot open"), std::string::npos);
  std::string tmpl = (std::filesystem::temp_directory_path() / "lumora-stats-empty-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  {
    sqlite3* db = nullptr;
    sqlite3_open((dir / "empty.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  auto no_schema = open_stats("sqlite:" + (dir / "empty.db").string());
  ASSERT_FALSE(no_schema);
  EXPECT_NE(no_schema.reason().find("registry"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(StatsHelpers, RangesGradesAndDays) {
  EXPECT_EQ(range_length_ms("24h"), DAY);
  EXPECT_EQ(range_length_ms("7d"), 7 * DAY);
  EXPECT_EQ(range_length_ms("30d"), 30 * DAY);
  EXPECT_EQ(range_length_ms("all"), 0);
  EXPECT_EQ(range_length_ms("1y"), std::nullopt);
  EXPECT_EQ(range_length_ms(""), std::nullopt);
  EXPECT_EQ(day_text(0), "1970-01-01");
  EXPECT_EQ(day_text(19786), "2024-03-04");
  EXPECT_EQ(day_text(11016), "2000-02-29");
  EXPECT_EQ(day_text(-1), "1969-12-31");
  // A viewer's offset is taken to the nearest quarter hour; those of real
  // time zones stay as they are.
  const std::pair<int, int> offsets[] = {{0, 0},     {7, 0},       {8, 15},    {22, 15},    {23, 30},
                                         {-7, 0},    {-8, -15},    {-22, -15}, {345, 345},  {-570, -570},
                                         {840, 840}, {-840, -840}, {839, 840}, {-833, -840}};
  for (const auto& [given, shown] : offsets)
    EXPECT_EQ(on_quarter_hours({0, given}).tz_minutes, shown) << given;
}

}  // namespace
