// The diagnosis views through the dashboard over a real store: a small
// campus with one fault of each kind, its verdicts in the order to fix
// them, the CSV, one access point's hours, the building view's causes, and
// what is refused. On SQLite and (with LUMORA_TEST_PG_URL) PostgreSQL.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "buildings_data.h"
#include "dashboard/dashboard.h"
#include "base/wall_clock.h"
#include "dashboard/dashboard_parts.h"
#include "dashboard/stats.h"
#include "http/metrics.h"
#include "rules/password_hash.h"
#include "service_stats_fixture.h"
#include "service_testkit.h"

using namespace lumora::service;
using namespace lumora::test;
using lumora::CAMPUS_BUILDINGS;
using nlohmann::json;

namespace {

constexpr const char* PASSWORD = "correct horse battery";

// One access point's runs: `n` runs from `clients` clients, an hour apart
// from 08:00 UTC on, each with the figures `shape` gives.
struct ApRuns {
  std::string building, bssid;
  int n, clients;
  std::function<void(Measurement&, int)> shape;
};

Measurement base_run(const std::string& building, const std::string& bssid, std::int64_t at) {
  Measurement m = run(building, at, 80, 300, 50, 10, bssid, "802.11ax", std::nullopt);
  m.signal_dbm = -55;
  m.frequency_mhz = 5180;
  m.rx_rate_mbps = 600;
  m.download_latency_loaded = 20;
  m.jitter = 1;
  m.packet_loss = 0;
  return m;
}

// `start`: the midnight (UTC) the runs' hours count from.
std::vector<Write> campus(std::int64_t start = FIX_NOW - DAY - 12 * HOUR) {
  const std::string& hall = CAMPUS_BUILDINGS.at(0);
  const std::string& annex = CAMPUS_BUILDINGS.at(1);
  auto slow_uplink = [](Measurement& m, int) {
    m.download = 60;
    m.download_latency_loaded = 70;
    m.gateway_latency = 2;
    m.gateway_latency_download_loaded = 4;
  };
  const std::vector<ApRuns> aps = {
      // A building behind a slow uplink: all three access points slow.
      {hall, "0a:00:00:00:01:01", 12, 4, slow_uplink},
      {hall, "0a:00:00:00:01:02", 12, 4, slow_uplink},
      {hall, "0a:00:00:00:01:03", 12, 4, slow_uplink},
      // Another: one coverage hole, one crowded radio whose rise is worst
      // at 10-12, one healthy, one with too few clients.
      {annex, "0a:00:00:00:02:01", 25, 6, [](Measurement& m, int) { m.signal_dbm = -80; }},
      {annex, "0a:00:00:00:02:02", 20, 5,
       [](Measurement& m, int i) {
         m.download = 60;
         m.download_latency_loaded = i >= 2 && i < 5 ? 200 : 80;
         m.gateway_latency = 2;
         m.gateway_latency_download_loaded = 60;
       }},
      {annex, "0a:00:00:00:02:03", 15, 5, [](Measurement&, int) {}},
      {annex, "0a:00:00:00:02:04", 30, 2, [](Measurement& m, int) { m.signal_dbm = -85; }},
  };
  std::vector<Write> out;
  int id = 0;
  for (const ApRuns& a : aps)
    for (int i = 0; i < a.n; ++i) {
      // The hour of day cycles over 08..13 UTC (FIX_NOW is at noon) so that
      // each hour holds several runs.
      const std::int64_t at = start + (8 + i % 6) * HOUR + (i / 6) * 60000;
      Measurement m = base_run(a.building, a.bssid, at);
      a.shape(m, i % 6);
      m.client_tag = "client-" + a.bssid + "-" + std::to_string(i % a.clients);
      m.upload_id = "d-" + std::to_string(start) + "-" + std::to_string(++id);
      out.push_back(std::move(m));
    }
  return out;
}

class DiagnosisView : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db = make_test_db(GetParam());
    if (!db) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
    ASSERT_EQ(db->error, "");
    auto s = open_store(db->url);
    ASSERT_EQ(failure_of(s), "");
    store = std::move(s).take();
    ASSERT_EQ(failure_of(store_commit(*store, campus())), "");
    const std::string dir =
        db->dir.empty() ? std::filesystem::temp_directory_path().string() : db->dir.string();
    pw_file = dir + "/diagnosis-" + std::to_string(getpid()) + ".password";
    std::ofstream(pw_file) << hash_password(PASSWORD, MIN_PASSWORD_ITERATIONS).value() << "\n";
    auto d = open_dashboard(db->url, pw_file, {});
    ASSERT_EQ(failure_of(d), "");
    dash = std::move(d).take();
  }
  void TearDown() override {
    if (!pw_file.empty()) std::filesystem::remove(pw_file);
  }
  DashboardReply call(const std::string& target, const std::string& cookie) {
    auto r = dashboard_handle(*dash, {"GET", target, cookie, "", ""}, FIX_NOW);
    if (!r) ADD_FAILURE() << target << " not answered";
    return r ? *r : DashboardReply{};
  }
  std::string login() {
    auto r = dashboard_handle(*dash,
                              {"POST", "/dashboard/login", "", "application/x-www-form-urlencoded",
                               "password=correct+horse+battery"},
                              FIX_NOW);
    EXPECT_TRUE(r && r->status == 303);
    for (const auto& [k, v] : r->headers)
      if (k == "Set-Cookie") return v.substr(0, v.find(';'));
    return {};
  }

  std::unique_ptr<TestDb> db;
  StorePtr store;
  std::string pw_file;
  DashboardPtr dash;
};

TEST_P(DiagnosisView, RanksTheAccessPointsWithTheirCauseEvidenceAndFix) {
  const std::string cookie = login();
  EXPECT_EQ(call("/dashboard/api/diagnosis", "").status, 401);
  const auto r = call("/dashboard/api/diagnosis?range=7d&tz=0", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& ap : j["access_points"]) order.emplace_back(ap["bssid"], ap["cause"]);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"0a:00:00:00:02:01", "coverage"},
      {"0a:00:00:00:02:02", "congestion"},
      {"0a:00:00:00:01:01", "uplink"},
      {"0a:00:00:00:01:02", "uplink"},
      {"0a:00:00:00:01:03", "uplink"},
      {"0a:00:00:00:02:03", "healthy"},
      {"0a:00:00:00:02:04", "insufficient_data"},
  };
  EXPECT_EQ(order, want) << j.dump(1);
  const json& hole = j["access_points"][0];
  EXPECT_EQ(hole["building"], CAMPUS_BUILDINGS.at(1));
  EXPECT_EQ(hole["runs"], 25);
  EXPECT_EQ(hole["clients"], 6);
  EXPECT_EQ(hole["causes"], json::parse(R"([{"cause":"coverage","share":1.0}])"));
  EXPECT_EQ(hole["evidence"].get<std::string>().rfind("median -80 dBm over 25 runs from 6 clients", 0), 0u)
      << hole["evidence"];
  EXPECT_EQ(hole["fix"], "Move the access point, or add one nearer the users.");
  // The crowded radio's rise is worst at 10, 11 and 12 UTC; 3 hours east
  // of UTC, those are 13, 14 and 15.
  EXPECT_EQ(j["access_points"][1]["worst_hours"], json::parse("[10, 11, 12]"));
  const json east = json::parse(call("/dashboard/api/diagnosis?range=7d&tz=180", cookie).body);
  EXPECT_EQ(east["access_points"][1]["worst_hours"], json::parse("[13, 14, 15]"));
  // Uplink comes before the congestion its access points also meet.
  EXPECT_EQ(j["access_points"][2]["causes"][0]["cause"], "uplink");
  EXPECT_EQ(j["buildings"],
            json::parse(R"([{"name":")" + CAMPUS_BUILDINGS.at(0) + R"(","cause":"uplink"},)" +
                        R"({"name":")" + CAMPUS_BUILDINGS.at(1) + R"(","cause":"healthy"}])"));
}

TEST_P(DiagnosisView, ExportsOneRowPerAccessPoint) {
  const std::string cookie = login();
  const auto r = call("/dashboard/api/diagnosis.csv?range=7d", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r.body.size();) {
    const auto end = r.body.find("\r\n", at);
    lines.push_back(r.body.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 8u) << r.body;
  EXPECT_EQ(lines[0], "bssid,name,floor,building,cause,causes,runs,clients,evidence,fix,worst_hours");
  EXPECT_EQ(
      lines[2].rfind("0a:00:00:00:02:02,,," + CAMPUS_BUILDINGS.at(1) + ",congestion,congestion: 1.0,20,5,", 0),
      0u)
      << lines[2];
  EXPECT_NE(lines[2].find(",10; 11; 12"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("uplink: 1.0; congestion: 1.0"), std::string::npos) << lines[3];
}

TEST_P(DiagnosisView, OneAccessPointsHours) {
  const std::string cookie = login();
  const auto r = call("/dashboard/api/access_point?bssid=0A:00:00:00:02:02&range=7d&tz=0", cookie);
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["bssid"], "0a:00:00:00:02:02");
  EXPECT_EQ(j["cause"], "congestion");
  ASSERT_EQ(j["hours"].size(), 6u) << j.dump();
  EXPECT_EQ(j["hours"][0], json::parse(R"({"hour":8,"runs":4,"median_score":80.0,"median_rise":70.0})"));
  EXPECT_EQ(j["hours"][2]["median_rise"], 190.0);
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"", 400, "bssid: an access point's BSSID is required"},
      {"?bssid=", 400, "bssid: an access point's BSSID is required"},
      {"?bssid=not-a-bssid", 400, "bssid: must be six hex pairs"},
      {"?bssid=ff:ff:ff:ff:ff:ff", 400, "bssid: must be a station address"},
      {"?bssid=" + std::string(5000, 'a'), 400, "bssid: must be six hex pairs"},
      {"?bssid=0a:00:00:00:09:09", 404, "bssid: no such access point"},
      {"?bssid=0a:00:00:00:02:02&range=1y", 400, "range: must be"},
  };
  for (const Case& c : cases) {
    const auto bad = call("/dashboard/api/access_point" + c.query, cookie);
    EXPECT_EQ(bad.status, c.status) << c.query;
    EXPECT_NE(bad.body.find(c.message), std::string::npos) << bad.body;
    EXPECT_LT(bad.body.size(), 400u);
  }
}

TEST_P(DiagnosisView, TheBuildingsAccessPointsCarryTheirCause) {
  const std::string cookie = login();
  std::string name;
  for (const char ch : CAMPUS_BUILDINGS.at(1)) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
    name += buf;
  }
  const auto annex = call("/dashboard/api/building?range=7d&name=" + name, cookie);
  ASSERT_EQ(annex.status, 200) << annex.body;
  const json view = json::parse(annex.body);
  std::map<std::string, std::string> cause;
  for (const auto& ap : view["access_points"])
    cause[ap["bssid"].get<std::string>()] = ap["cause"].get<std::string>();
  EXPECT_EQ(cause, (std::map<std::string, std::string>{{"0a:00:00:00:02:01", "coverage"},
                                                       {"0a:00:00:00:02:02", "congestion"},
                                                       {"0a:00:00:00:02:03", "healthy"},
                                                       {"0a:00:00:00:02:04", "insufficient_data"}}));
}

// The metrics' gauges of access points by cause over the last day, read
// once per interval: a scrape in between gets the counts already read.
TEST_P(DiagnosisView, GaugesCountTheAccessPointsByCause) {
  auto stats = open_stats(db->url);
  ASSERT_EQ(failure_of(stats), "");
  const auto counts = cached_access_point_counts(std::shared_ptr<StatsDb>(std::move(stats).take()),
                                                 std::chrono::seconds(3600));
  auto rendered = [&] {
    MetricsGauges g;
    g.access_points = counts;
    const MetricsPtr m = make_metrics();
    return render_metrics(*m, g);
  };
  // The campus's runs are from 2024: none in the last day yet.
  EXPECT_NE(rendered().find("lumora_access_points{cause=\"coverage\",range=\"24h\"} 0\n"), std::string::npos);
  auto fresh = make_test_db(GetParam());
  ASSERT_TRUE(fresh);
  {
    auto s = open_store(fresh->url);
    ASSERT_EQ(failure_of(s), "");
    ASSERT_EQ(failure_of(store_commit(**s, campus(now_ms() - 15 * HOUR))), "");
  }
  auto recent = open_stats(fresh->url);
  ASSERT_EQ(failure_of(recent), "");
  const auto now_counts = cached_access_point_counts(std::shared_ptr<StatsDb>(std::move(recent).take()),
                                                     std::chrono::seconds(3600));
  MetricsGauges g;
  g.access_points = now_counts;
  const MetricsPtr m = make_metrics();
  const std::string text = render_metrics(*m, g);
  for (const char* line : {"# TYPE lumora_access_points gauge\n",
                           "lumora_access_points{cause=\"bufferbloat\",range=\"24h\"} 0\n",
                           "lumora_access_points{cause=\"congestion\",range=\"24h\"} 1\n",
                           "lumora_access_points{cause=\"coverage\",range=\"24h\"} 1\n",
                           "lumora_access_points{cause=\"healthy\",range=\"24h\"} 1\n",
                           "lumora_access_points{cause=\"insufficient_data\",range=\"24h\"} 1\n",
                           "lumora_access_points{cause=\"interference\",range=\"24h\"} 0\n",
                           "lumora_access_points{cause=\"old_adapters\",range=\"24h\"} 0\n",
                           "lumora_access_points{cause=\"uplink\",range=\"24h\"} 3\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  // New runs show at the next interval, not at the next scrape.
  {
    auto s = open_store(fresh->url);
    ASSERT_EQ(failure_of(s), "");
    ASSERT_EQ(failure_of(store_commit(**s, campus(now_ms() - 10 * HOUR))), "");
  }
  EXPECT_EQ(render_metrics(*m, g), text);
}

// Past its interval a scrape is not held up by a new read: it gets the
// counts it had, and the read made for it shows at a scrape after.
TEST_P(DiagnosisView, AScrapePastTheIntervalGetsTheLastCountsAndAReadFollows) {
  auto fresh = make_test_db(GetParam());
  ASSERT_TRUE(fresh);
  auto writer = open_store(fresh->url);  // the schema
  ASSERT_EQ(failure_of(writer), "");
  auto stats = open_stats(fresh->url);
  ASSERT_EQ(failure_of(stats), "");
  const auto counts =
      cached_access_point_counts(std::shared_ptr<StatsDb>(std::move(stats).take()), std::chrono::seconds(1));
  auto uplink = [&] {
    for (const AccessPointCount& c : counts())
      if (c.cause == "uplink") return c.access_points;
    return std::int64_t{-1};
  };
  ASSERT_EQ(uplink(), 0);
  ASSERT_EQ(failure_of(store_commit(**writer, campus(now_ms() - 15 * HOUR))), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Past the interval: the counts read before, at once; the new read starts.
  EXPECT_EQ(uplink(), 0);
  std::int64_t seen = uplink();
  for (int i = 0; i < 500 && seen != 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = uplink();
  }
  EXPECT_EQ(seen, 3);
}

INSTANTIATE_TEST_SUITE_P(Stores, DiagnosisView, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

}  // namespace
