// The collection service end to end over real TLS on loopback, against a
// real SQLite file and (when LUMORA_TEST_PG_URL is set) a real PostgreSQL
// database: uploads, the bad-input table, the registry rule through votes
// from distinct clients, rate limits, time limits and a full write queue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <fstream>
#include <thread>

#include "buildings_data.h"
#include "dashboard/dashboard.h"
#include "http/metrics.h"
#include "rules/password_hash.h"
#include "service_testkit.h"
#include "upload.h"
#include "result_text.h"
#include "test_paths.h"

namespace lumora {
namespace {

using namespace lumora::testkit;
using nlohmann::json;

class Collector : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql" && pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  }
};

const std::string& building(std::size_t i) { return CAMPUS_BUILDINGS.at(i); }

// An upload body exactly as the console program builds it.
std::string client_body(const std::string& location, std::optional<std::string> bssid,
                        std::optional<double> adjusted, std::string standard) {
  ExportData d;
  d.raw = {87.25, 21.5, 12.0, 1.75, 0.5};
  d.score = 84.3;
  d.ssid = "CampusNet";
  d.bssid = std::move(bssid);
  d.score_adjusted = adjusted;
  d.device_os = "Linux";
  d.device_wifi_standard = std::move(standard);
  return upload_body(d, location);
}

TEST_P(Collector, StoresEveryMemberOfTheClientsUpload) {
  Served s(GetParam());
  const auto before = std::chrono::system_clock::now();
  auto r = send(s.port, upload(client_body(building(0), "AA:BB:CC:00:11:22", 91.5, "802.11ax")));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json({{"status", "success"}}));
  r = send(s.port, upload(client_body(building(1), std::nullopt, std::nullopt, "unknown")));
  EXPECT_EQ(r.status, 200) << r.body;

  const auto rows = db_rows(s.db_url,
                            "SELECT location, download, upload, latency, jitter, packet_loss, score, "
                            "ssid, bssid, score_adjusted, device_os, device_wifi_standard, "
                            "received_at FROM measurements ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<std::string> first = {
      building(0),         "87.25", "21.5",  "12",      "1.75", "0.5", "84.3", "CampusNet",
      "aa:bb:cc:00:11:22", "91.5",  "Linux", "802.11ax"};
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (GetParam() == "sqlite" && first[i] == "12") EXPECT_EQ(rows[0][i], "12.0");
    else EXPECT_EQ(rows[0][i], first[i]) << "column " << i;
  }
  EXPECT_EQ(rows[1][8], "NULL");
  EXPECT_EQ(rows[1][9], "NULL");
  EXPECT_EQ(rows[1][11], "unknown");
  const auto at = std::stoll(rows[0][12]);
  const auto before_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(at, before_ms);
  EXPECT_LT(at, before_ms + 60000);
  for (const auto& row : db_rows(s.db_url, "SELECT * FROM measurements"))
    for (const auto& v : row) EXPECT_EQ(v.find("127.0.0.1"), std::string::npos);
  // Only the short-lived upload table pairs the client's key (the keyed
  // hash, not the address) with the access point: what a vote needs.
  const auto noted = db_rows(s.db_url, "SELECT voter_key, bssid, building FROM uploads");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0][0].size(), 64u);
  EXPECT_EQ(noted[0][1], "aa:bb:cc:00:11:22");
  EXPECT_EQ(noted[0][2], building(0));
}

// Each run at an access point carries its client's tag there: the same
// client twice at one access point one tag, two clients two, and one
// client at two access points two tags that nothing joins. A run without
// an access point has none.
TEST_P(Collector, StoresAClientTagPerAccessPoint) {
  Served s(GetParam());
  auto from = [](std::optional<std::string> bssid, const char* client) {
    Request r = upload(client_body(building(0), std::move(bssid), std::nullopt, "802.11ax"));
    r.headers.push_back({"X-Real-IP", client});
    return r;
  };
  const struct {
    std::optional<std::string> bssid;
    const char* client;
  } runs[] = {{"aa:bb:cc:00:00:01", "10.1.0.1"},
              {"aa:bb:cc:00:00:01", "10.1.0.1"},
              {"aa:bb:cc:00:00:01", "10.1.0.2"},
              {"aa:bb:cc:00:00:02", "10.1.0.1"},
              {std::nullopt, "10.1.0.1"}};
  for (const auto& r : runs) ASSERT_EQ(send(s.port, from(r.bssid, r.client)).status, 200);
  const auto rows = db_rows(s.db_url, "SELECT bssid, client_tag FROM measurements ORDER BY id");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][1].size(), 32u);
  EXPECT_EQ(rows[1][1], rows[0][1]);
  EXPECT_NE(rows[2][1], rows[0][1]);
  EXPECT_NE(rows[3][1], rows[0][1]);
  EXPECT_EQ(rows[4][1], "NULL");
  for (const auto& row : db_rows(s.db_url, "SELECT voter FROM votes UNION SELECT voter_key FROM uploads"))
    for (const auto& r : rows) EXPECT_EQ(row[0].find(r[1]), std::string::npos);
}

// Latency under load, its source and the signal reach the database as sent;
// a client that measured none of them stores nulls.
TEST_P(Collector, StoresLatencyUnderLoadAndSignal) {
  Served s(GetParam());
  ExportData d;
  d.raw = {87.25, 21.5, 12.0, 1.75, 0.5};
  d.score = 84.3;
  d.download_latency_loaded = 48.25;
  d.upload_latency_loaded = 310.5;
  d.upload_latency_source = RttSource::Server;
  d.signal = 66;
  auto r = send(s.port, upload(upload_body(d, building(0))));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200) << r.body;
  r = send(s.port, upload(client_body(building(1), std::nullopt, std::nullopt, "unknown")));
  EXPECT_EQ(r.status, 200) << r.body;
  const bool lite = GetParam() == "sqlite";
  EXPECT_EQ(db_rows(s.db_url,
                    "SELECT download_latency_loaded, upload_latency_loaded, upload_latency_source, "
                    "signal FROM measurements ORDER BY id"),
            (Rows{{"48.25", "310.5", "server", lite ? "66.0" : "66"}, {"NULL", "NULL", "NULL", "NULL"}}));
}

struct Bad {
  const char* name;
  Request rq;
  int status;
  std::vector<std::string> message_parts;
};

std::string good_json(const std::string& member, const std::string& value_json) {
  json j = json::parse(client_body(building(0), "aa:bb:cc:00:11:22", 80.0, "802.11ac"));
  if (value_json.empty()) j.erase(member);
  else j[member] = json::parse(value_json);
  return j.dump();
}

std::vector<Bad> bad_inputs() {
  auto up = [](const std::string& member, const std::string& value_json) {
    return upload(good_json(member, value_json));
  };
  auto raw_upload = [](std::string body) { return upload(std::move(body)); };
  auto with_type = [](Request r, std::string type) {
    r.content_type = std::move(type);
    return r;
  };
  auto get = [](std::string target) {
    Request r;
    r.target = std::move(target);
    return r;
  };
  Request chunked = upload(std::string(20000, ' ') + "{}");
  chunked.chunked = true;
  const std::string big_ssid = "\"" + std::string(200, 'x') + "\"";
  return {
      {"not JSON", raw_upload("{\"location\": "), 400, {"body", "JSON"}},
      {"empty body", raw_upload(""), 400, {"body", "empty"}},
      {"array", raw_upload("[1, 2]"), 400, {"body", "object", "array"}},
      {"location missing", up("location", ""), 422, {"location", "required"}},
      {"location unknown",
       up("location", "\"Hogwarts\""),
       422,
       {"location", "official building", "Hogwarts"}},
      {"location lower-cased",
       up("location", json(std::string("x") + building(0)).dump()),
       422,
       {"location"}},
      {"location not text", up("location", "7"), 422, {"location", "string", "7"}},
      {"download as text", up("download", "\"87.25\""), 422, {"download", "number", "87.25"}},
      {"download negative", up("download", "-1.0"), 422, {"download", "0 to 100000", "-1.0"}},
      {"download too fast", up("download", "100000.5"), 422, {"download", "100000.5"}},
      {"upload absurd", up("upload", "1e300"), 422, {"upload", "0 to 100000"}},
      {"download NaN",
       [&] {
         std::string b = good_json("download", "12345");
         b.replace(b.find("12345"), 5, "NaN");
         return raw_upload(b);
       }(),
       400,
       {"body"}},
      {"download overflow",
       [&] {
         std::string b = good_json("download", "12345");
         b.replace(b.find("12345"), 5, "1e999");
         return raw_upload(b);
       }(),
       400,
       {"body"}},
      {"upload missing", up("upload", ""), 422, {"upload", "required"}},
      {"latency over a minute", up("latency", "60000.1"), 422, {"latency", "60000", "ms"}},
      {"jitter null", up("jitter", "null"), 422, {"jitter", "number", "null"}},
      {"packet loss over 100", up("packet_loss", "100.1"), 422, {"packet_loss", "0 to 100"}},
      {"score negative", up("score", "-0.1"), 422, {"score", "-0.1"}},
      {"score_adjusted over 100", up("score_adjusted", "101.0"), 422, {"score_adjusted", "or null"}},
      {"download loaded latency over a minute",
       up("download_latency_loaded", "60000.01"),
       422,
       {"download_latency_loaded", "0 to 60000", "or null"}},
      {"download loaded latency negative",
       up("download_latency_loaded", "-3.5"),
       422,
       {"download_latency_loaded", "-3.5"}},
      {"upload loaded latency as text",
       up("upload_latency_loaded", "\"120.5\""),
       422,
       {"upload_latency_loaded", "number", "120.5"}},
      {"upload loaded latency absurd",
       up("upload_latency_loaded", "1e300"),
       422,
       {"upload_latency_loaded", "ms"}},
      {"upload latency source unknown",
       up("upload_latency_source", "\"router\""),
       422,
       {"upload_latency_source", "client", "server", "router"}},
      {"upload latency source upper-cased",
       up("upload_latency_source", "\"Client\""),
       422,
       {"upload_latency_source", "Client"}},
      {"upload latency source a number",
       up("upload_latency_source", "1"),
       422,
       {"upload_latency_source", "1"}},
      {"signal over 100", up("signal", "101.0"), 422, {"signal", "0 to 100", "101.0"}},
      {"signal negative", up("signal", "-1"), 422, {"signal", "-1"}},
      {"signal as text", up("signal", "\"66%\""), 422, {"signal", "number", "66%"}},
      {"score twice, the first out of range",
       [&] {
         std::string b = good_json("score", "80");
         b.insert(1, "\"score\":1e9,");
         return raw_upload(b);
       }(),
       422,
       {"score: must appear once; received"}},
      {"ssid missing", up("ssid", ""), 422, {"ssid", "required"}},
      {"ssid too long", up("ssid", big_ssid), 422, {"ssid", "128 bytes", "200 bytes"}},
      {"ssid with a control character", up("ssid", "\"Net\\u0007work\""), 422, {"ssid", "control"}},
      {"ssid with a C1 control", up("ssid", "\"Net\\u0085\""), 422, {"ssid", "control"}},
      {"device_os with a newline", up("device_os", "\"Linux\\nroot\""), 422, {"device_os", "control"}},
      {"bssid with dashes",
       up("bssid", "\"aa-bb-cc-00-11-22\""),
       422,
       {"bssid", "six hex pairs", "aa-bb-cc-00-11-22"}},
      {"bssid all zero", up("bssid", "\"00:00:00:00:00:00\""), 422, {"bssid", "all-zero"}},
      {"bssid broadcast", up("bssid", "\"ff:ff:ff:ff:ff:ff\""), 422, {"bssid", "broadcast"}},
      {"bssid multicast", up("bssid", "\"01:00:5e:7f:00:01\""), 422, {"bssid", "multicast"}},
      {"bssid number", up("bssid", "12"), 422, {"bssid", "string"}},
      {"wifi standard unknown",
       up("device_wifi_standard", "\"802.11zz\""),
       422,
       {"device_wifi_standard", "802.11zz"}},
      {"text/plain",
       with_type(raw_upload(good_json("ssid", "\"x\"")), "text/plain"),
       415,
       {"Content-Type", "application/json", "text/plain"}},
      {"no content type", with_type(raw_upload(good_json("ssid", "\"x\"")), ""), 415, {"Content-Type"}},
      {"too big", raw_upload(std::string(16 * 1024 + 1, ' ')), 413, {"body", "16384"}},
      {"too big, chunked", chunked, 413, {"body", "16384"}},
      {"vote for an unknown building",
       vote("aa:bb:cc:00:11:22", "Narnia"),
       422,
       {"building", "official", "Narnia"}},
      {"vote bssid missing",
       [] {
         auto r = vote("x", "y");
         r.body = R"({"building": "A"})";
         return r;
       }(),
       422,
       {"bssid", "required"}},
      {"vote bssid broadcast", vote("ff:ff:ff:ff:ff:ff", building(0)), 422, {"bssid", "broadcast"}},
      {"vote building twice",
       [] {
         auto r = vote("aa:bb:cc:00:11:22", building(0));
         r.body.insert(1, "\"building\":\"Narnia\",");
         return r;
       }(),
       422,
       {"building: must appear once; received"}},
      {"vote without an upload first",
       vote("aa:bb:cc:00:11:22", building(0)),
       403,
       {"vote", "uploaded a measurement", "15 minutes"}},
      {"lookup of a malformed bssid", get("/resolve-bssid/not-a-bssid"), 400, {"bssid", "not-a-bssid"}},
      {"lookup of an empty bssid", get("/resolve-bssid/"), 400, {"bssid"}},
      {"lookup with a broken escape", get("/resolve-bssid/aa%3"), 400, {"bssid", "percent"}},
      {"unknown path", get("/admin"), 404, {"path", "/admin"}},
      {"GET of the upload", get("/log-wifi"), 405, {"method", "POST", "GET"}},
      {"POST to the lookup",
       [] {
         auto r = lookup("aa:bb:cc:00:11:22");
         r.method = "POST";
         return r;
       }(),
       405,
       {"method", "GET"}},
  };
}

TEST_P(Collector, BadInputIsRefusedWithItsReasonAndStoresNothing) {
  Served s(GetParam());
  for (const auto& c : bad_inputs()) {
    SCOPED_TRACE(c.name);
    auto r = send(s.port, c.rq);
    ASSERT_EQ(r.error, "");
    if (c.status == 0) {  // whatever the reason, a 4xx
      EXPECT_GE(r.status, 400);
      EXPECT_LT(r.status, 500);
    } else {
      EXPECT_EQ(r.status, c.status) << r.body;
    }
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.value("status", ""), "error");
    const std::string msg = body.value("message", "");
    for (const auto& part : c.message_parts) EXPECT_NE(msg.find(part), std::string::npos) << msg;
    if (c.status == 405) {
      EXPECT_FALSE(r.headers["Allow"].empty());
    }
    // The server keeps serving.
    EXPECT_EQ(send(s.port, Request{}).status, 200);
  }
  EXPECT_EQ(count_rows(s.db_url, "measurements"), 0);
  EXPECT_EQ(count_rows(s.db_url, "votes"), 0);
}

// One vote: the client address (sent as X-Real-IP from loopback, the trusted
// proxy; or, with '@', the real TCP source address) and the building index.
struct Step {
  std::string client;
  std::size_t building;
};
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::optional<std::size_t> want;  // confirmed building index after the steps
  bool outside = false;             // voters outside the campus networks: 403
};

TEST_P(Collector, RegistryRuleThroughVotesFromDistinctClients) {
  Served s(GetParam());
  const std::vector<Scenario> scenarios = {
      {"one voter three times", {{"10.0.0.1", 0}, {"10.0.0.1", 0}, {"10.0.0.1", 0}}, std::nullopt},
      {"two voters", {{"10.0.0.1", 0}, {"10.0.0.2", 0}}, std::nullopt},
      {"three voters", {{"10.0.0.1", 0}, {"10.0.0.2", 0}, {"10.0.0.3", 0}}, 0},
      // (A confirmed building is kept until another one meets the rule, so
      // the minority votes come first in these.)
      {"three against two",
       {{"10.0.0.4", 1}, {"10.0.0.5", 1}, {"10.0.0.1", 0}, {"10.0.0.2", 0}, {"10.0.0.3", 0}},
       std::nullopt},
      {"four against two",
       {{"10.0.0.4", 1}, {"10.0.0.5", 1}, {"10.0.0.1", 0}, {"10.0.0.2", 0}, {"10.0.0.3", 0}, {"10.0.0.6", 0}},
       0},
      {"tie at three",
       {{"10.0.0.1", 0}, {"10.0.0.2", 0}, {"10.0.0.3", 1}, {"10.0.0.4", 1}, {"10.0.0.5", 1}, {"10.0.0.6", 0}},
       std::nullopt},
      {"a changed vote replaces the earlier one",
       {{"10.0.0.1", 0}, {"10.0.0.2", 0}, {"10.0.0.2", 1}, {"10.0.0.3", 0}},
       std::nullopt},
      {"confirmed, then a partial move keeps the label",
       {{"10.0.0.1", 0}, {"10.0.0.2", 0}, {"10.0.0.3", 0}, {"10.0.0.1", 1}, {"10.0.0.2", 1}},
       0},
      {"relabel after the move completes",
       {{"10.0.0.1", 0}, {"10.0.0.2", 0}, {"10.0.0.3", 0}, {"10.0.0.1", 1}, {"10.0.0.2", 1}, {"10.0.0.3", 1}},
       1},
      // A campus Wi-Fi VLAN: every student in one IPv6 /64 is a voter.
      {"three voters inside one campus /64",
       {{"fd00:0:0:1::1", 0}, {"fd00:0:0:1::2", 0}, {"fd00:0:0:1:ffff::3", 0}},
       0},
      {"three voters outside the campus networks",
       {{"198.51.100.1", 0}, {"198.51.100.2", 0}, {"198.51.100.3", 0}},
       std::nullopt,
       true},
      {"three IPv6 networks outside the campus",
       {{"2001:db8:0:100::1", 0}, {"2001:db8:0:200::1", 0}, {"2001:db8:0:300::1", 0}},
       std::nullopt,
       true},
      {"distinct source addresses", {{"@127.0.0.2", 0}, {"@127.0.0.3", 0}, {"@127.0.0.4", 0}}, 0},
      {"X-Real-IP from an untrusted peer is ignored",
       {{"@127.0.0.2|10.0.0.1", 0}, {"@127.0.0.2|10.0.0.2", 0}, {"@127.0.0.2|10.0.0.3", 0}},
       std::nullopt},
  };
  int n = 0;
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    char bssid[32];
    std::snprintf(bssid, sizeof bssid, "0a:00:00:00:00:%02x", (++n) & 0xff);
    for (const auto& st : sc.steps) {
      // As the console program does: the upload, then the vote, from one client.
      for (Request rq : {upload(client_body(building(st.building), bssid, std::nullopt, "unknown")),
                         vote(bssid, building(st.building))}) {
        if (st.client[0] == '@') {
          const auto bar = st.client.find('|');
          rq.source = st.client.substr(1, bar == std::string::npos ? std::string::npos : bar - 1);
          if (bar != std::string::npos) rq.headers.push_back({"X-Real-IP", st.client.substr(bar + 1)});
        } else {
          rq.headers.push_back({"X-Real-IP", st.client});
        }
        auto r = send(s.port, rq);
        const bool refused = sc.outside && rq.target == "/vote-bssid";
        ASSERT_EQ(r.status, refused ? 403 : 200) << rq.target << ": " << r.error << r.body;
        EXPECT_EQ(json::parse(r.body).value("status", ""), refused ? "error" : "success");
      }
    }
    // Upper case and percent-encoded colons find the same BSSID.
    std::string upper = bssid;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& asked : {std::string(bssid), upper}) {
      auto r = send(s.port, lookup(asked));
      ASSERT_EQ(r.status, 200) << r.body;
      const json want =
          sc.want ? json{{"confirmed", true}, {"building", building(*sc.want)}} : json{{"confirmed", false}};
      EXPECT_EQ(json::parse(r.body), want) << asked;
    }
  }
  auto r = send(s.port, lookup("0a%3A00%3A00%3A00%3A00%3A03"));
  EXPECT_EQ(json::parse(r.body), json({{"confirmed", true}, {"building", building(0)}}));
  r = send(s.port, lookup("0e:11:22:33:44:55"));  // never voted for
  EXPECT_EQ(r.body, R"({"confirmed":false})");
  // One live vote per voter and BSSID; no raw address stored anywhere.
  EXPECT_EQ(db_rows(s.db_url, "SELECT COUNT(*) FROM votes WHERE bssid = '0a:00:00:00:00:01'")[0][0], "1");
  for (const auto& row : db_rows(s.db_url, "SELECT voter FROM votes"))
    EXPECT_EQ(row[0].find('.'), std::string::npos);
  // 10.0.0.1 voted for many access points, yet no lasting vote names the
  // same voter twice: one student's votes cannot be joined. Only the
  // day-long cap table holds the client's key, once per access point.
  EXPECT_EQ(db_rows(s.db_url, "SELECT voter FROM votes GROUP BY voter HAVING COUNT(*) > 1"), Rows{});
  EXPECT_GE(std::stoi(db_rows(s.db_url,
                              "SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM vote_caps "
                              "GROUP BY voter_key) AS t")[0][0]),
            8);
  // Runs from outside the campus are stored but qualify no vote.
  EXPECT_EQ(db_rows(s.db_url,
                    "SELECT COUNT(*) FROM uploads WHERE bssid IN "
                    "('0a:00:00:00:00:0b', '0a:00:00:00:00:0c')"),
            Rows{{"0"}});
}

TEST_P(Collector, AFloodFromOneClientGets429WhileOthersAreServed) {
  auto opt = Served::default_options();
  opt.rate_per_second = 1;
  opt.rate_burst = 5;
  Served s(GetParam(), opt);
  auto from = [](Request r, const char* client) {
    r.headers.push_back({"X-Real-IP", client});
    return r;
  };
  int ok = 0, limited = 0;
  Reply last;
  for (int i = 0; i < 8; ++i) {
    auto r = send(s.port, from(lookup("0a:00:00:00:00:01"), "198.51.100.9"));
    (r.status == 200 ? ok : limited) += 1;
    if (r.status == 429) last = r;
  }
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(limited, 3);
  EXPECT_GE(std::stoi(last.headers["Retry-After"]), 1);
  EXPECT_NE(json::parse(last.body).value("message", "").find("too many"), std::string::npos);
  EXPECT_EQ(send(s.port, from(lookup("0a:00:00:00:00:01"), "198.51.100.10")).status, 200);
  EXPECT_EQ(send(s.port, Request{}).status, 200);  // health checks are never limited
}

// One client's runs a day are bounded: past the budget a 429 that says when
// it renews, and nothing stored. Campus addresses count one by one; outside
// the campus, one IPv6 /56 is one client.
TEST_P(Collector, ADailyUploadBudgetPerClient) {
  auto opt = Served::default_options();
  opt.daily_uploads = 2;
  Served s(GetParam(), opt);
  auto from = [](const char* client) {
    Request r = upload(client_body(building(0), "0a:00:00:00:00:01", std::nullopt, "unknown"));
    r.headers.push_back({"X-Real-IP", client});
    return r;
  };
  struct Case {
    const char* client;
    int status;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", 200},          {"10.0.0.1", 200},          {"10.0.0.1", 429},
      {"10.0.0.2", 200},                                                               // another student
      {"fd00:0:0:1::1", 200},     {"fd00:0:0:1::1", 200},     {"fd00:0:0:1::2", 200},  // one campus /64
      {"2001:db8:0:100::1", 200}, {"2001:db8:0:1ff::1", 200},                          // one outside /56...
      {"2001:db8:0:1ff::2", 429}, {"2001:db8:0:200::1", 200},                          // ...and the next one
  };
  int stored = 0;
  for (const auto& c : cases) {
    auto r = send(s.port, from(c.client));
    ASSERT_EQ(r.status, c.status) << c.client << ": " << r.body;
    if (r.status == 200) ++stored;
    if (r.status != 429) continue;
    const int wait = std::stoi(r.headers["Retry-After"]);
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 24 * 3600);
    EXPECT_NE(json::parse(r.body).value("message", "").find("at most 2 runs a day"), std::string::npos)
        << r.body;
  }
  EXPECT_EQ(count_rows(s.db_url, "measurements"), stored);
}

// One device with many addresses (any host on a SLAAC /64 may add some):
// under an identity prefix of /64 its addresses are one voter, so three of
// them confirm nothing and share one vote cap; under the default every
// address is a voter of its own, as a VLAN's students are.
TEST_P(Collector, AnIdentityPrefixMakesOneDevicesAddressesOneVoter) {
  const std::vector<std::string> three = {"fd00:0:0:1::1", "fd00:0:0:1::2", "fd00:0:0:1:ffff::3"};
  const struct {
    const char* name;
    bool by_64;  // --campus-net fd00::/8,identity=64
    bool confirmed;
    int second_bssid;  // the vote status of a fourth address for another access point
  } cases[] = {
      {"every address its own client", false, true, 200},
      {"one client per /64", true, false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opt = Served::default_options();
    if (c.by_64) {
      opt.clients.campus = {service::parse_cidr("fd00::/8").value()};
      opt.clients.identity = {64};
    }
    opt.vote_rules.daily_bssids = 1;
    Served s(GetParam(), opt);
    auto from = [](Request r, const std::string& client) {
      r.headers.push_back({"X-Real-IP", client});
      return r;
    };
    const std::string bssid = "0a:00:00:00:00:01", other = "0a:00:00:00:00:02";
    for (const auto& a : three)
      for (Request rq :
           {upload(client_body(building(0), bssid, std::nullopt, "unknown")), vote(bssid, building(0))})
        ASSERT_EQ(send(s.port, from(rq, a)).status, 200) << a << " " << rq.target;
    const json want =
        c.confirmed ? json{{"confirmed", true}, {"building", building(0)}} : json{{"confirmed", false}};
    EXPECT_EQ(json::parse(send(s.port, lookup(bssid)).body), want);
    EXPECT_EQ(db_rows(s.db_url, "SELECT COUNT(DISTINCT voter) FROM votes")[0][0], c.by_64 ? "1" : "3");
    // The vote cap (one access point a day) is the device's, not the
    // address's: a fourth address of the /64 votes for another one.
    const std::string fourth = "fd00:0:0:1::9";
    ASSERT_EQ(
        send(s.port, from(upload(client_body(building(1), other, std::nullopt, "unknown")), fourth)).status,
        200);
    const auto r = send(s.port, from(vote(other, building(1)), fourth));
    EXPECT_EQ(r.status, c.second_bssid) << r.body;
  }
}

// Many addresses of one network prefix share a daily ceiling, whatever
// their clients: past it a 429 like the client budget's, nothing stored,
// and the next /64 or /24 is not affected.
TEST_P(Collector, ADailyCeilingPerNetworkPrefix) {
  auto opt = Served::default_options();
  opt.daily_uploads_per_prefix = 3;
  Served s(GetParam(), opt);
  auto from = [](const char* client) {
    Request r = upload(client_body(building(0), "0a:00:00:00:00:01", std::nullopt, "unknown"));
    r.headers.push_back({"X-Real-IP", client});
    return r;
  };
  const struct {
    const char* client;
    int status;
  } cases[] = {
      {"fd00:0:0:1::1", 200}, {"fd00:0:0:1::2", 200}, {"fd00:0:0:1:ffff::3", 200},
      {"fd00:0:0:1::4", 429}, {"fd00:0:0:1::1", 429},  // the /64's ceiling, for all its addresses
      {"fd00:0:0:2::1", 200},                          // the next /64
      {"10.1.2.1", 200},      {"10.1.2.2", 200},      {"10.1.2.3", 200},
      {"10.1.2.250", 429},    {"10.1.3.1", 200},  // one /24, then the next
  };
  int stored = 0;
  for (const auto& c : cases) {
    auto r = send(s.port, from(c.client));
    ASSERT_EQ(r.status, c.status) << c.client << ": " << r.body;
    if (r.status == 200) ++stored;
    if (r.status != 429) continue;
    const int wait = std::stoi(r.headers["Retry-After"]);
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 24 * 3600);
    EXPECT_NE(json::parse(r.body)
                  .value("message", "")
                  .find("one network (an IPv6 /64 or IPv4 /24) may store at most 3 runs a day"),
              std::string::npos)
        << r.body;
  }
  EXPECT_EQ(count_rows(s.db_url, "measurements"), stored);
}

// Below the free-space floor writes get 507 and store nothing, while
// lookups and health checks go on.
TEST_P(Collector, BelowTheDiskFloorUploadsGet507AndLookupsGoOn) {
  auto opt = Served::default_options();
  std::atomic<std::uint64_t> free_mb{100};
  opt.disk_space = [&free_mb] {
    return std::optional<service::DiskSpace>(
        service::DiskSpace{free_mb.load() * 1024 * 1024, std::uint64_t{100000} * 1024 * 1024});
  };
  opt.min_free_bytes = 500 * 1024 * 1024;
  Served s(GetParam(), opt);
  const Request up = upload(client_body(building(0), "0a:00:00:00:00:01", std::nullopt, "unknown"));
  auto r = send(s.port, up);
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(json::parse(r.body).value("status", ""), "error");
  EXPECT_NE(json::parse(r.body).value("message", "").find("100 MiB free"), std::string::npos) << r.body;
  EXPECT_EQ(send(s.port, vote("0a:00:00:00:00:01", building(0))).status, 507);
  EXPECT_EQ(send(s.port, lookup("0a:00:00:00:00:01")).status, 200);
  EXPECT_EQ(send(s.port, Request{}).status, 200);
  EXPECT_EQ(count_rows(s.db_url, "measurements"), 0);
  // Space freed: uploads are taken again (the volume is read once a second).
  free_mb = 5000;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(send(s.port, up).status, 200);
  EXPECT_EQ(count_rows(s.db_url, "measurements"), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, Collector, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param_info) { return param_info.param; });

// ---- behaviour that does not depend on the store ------------------------------

// The dashboard behind the collector: only the dashboard networks reach it,
// and HSTS goes out when the trusted proxy says the browser used HTTPS
// (never on the word of another peer).
TEST(CollectorDashboard, DashboardNetworksAndHstsBehindAProxy) {
  TempDir d;
  const std::string pw = d.file("dashboard.password");
  std::ofstream(pw)
      << service::hash_password("correct horse battery", service::MIN_PASSWORD_ITERATIONS).value() << "\n";
  ASSERT_EQ(failure_of(service::open_store("sqlite:" + d.file("dash.db"))), "");  // its schema
  auto dash = service::open_dashboard("sqlite:" + d.file("dash.db"), pw);
  ASSERT_EQ(failure_of(dash), "");
  auto opt = Served::default_options();
  opt.cert_file.clear();  // plain HTTP behind the proxy on loopback
  opt.key_file.clear();
  opt.dashboard = dash->get();
  opt.dashboard_nets = {service::parse_cidr("10.1.0.0/16").value(), service::parse_cidr("127.0.0.2").value()};
  Served s("sqlite", opt);
  struct Case {
    const char* client;  // X-Real-IP, or '@' and the TCP source address
    const char* proto;   // X-Forwarded-Proto; empty: none
    int status;
    bool hsts;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "https", 200, true},
      {"10.1.2.3", "", 200, false},
      {"10.1.2.3", "http", 200, false},
      {"192.0.2.1", "https", 403, false},  // outside the dashboard networks
      {"10.2.0.1", "", 403, false},
      {"@127.0.0.2", "https", 200, false},  // not a trusted proxy: its word is ignored
      {"@127.0.0.1", "", 403, false},       // the proxy itself is not a dashboard network
      // A header from the proxy that is not one address: refused, never
      // taken for the proxy's own address.
      {"10.1.2.3, 192.0.2.1", "https", 400, false},
      {"10.1.2.3:443", "", 400, false},
      {"[::1]", "", 400, false},
  };
  for (const auto& c : cases) {
    Request r;
    r.target = "/dashboard/login";
    r.tls = false;
    if (c.client[0] == '@') r.source = c.client + 1;
    else r.headers.push_back({"X-Real-IP", c.client});
    if (*c.proto) r.headers.push_back({"X-Forwarded-Proto", c.proto});
    auto got = send(s.port, r);
    EXPECT_EQ(got.status, c.status) << c.client << " " << c.proto << ": " << got.error << got.body;
    EXPECT_EQ(got.headers.count("Strict-Transport-Security") == 1, c.hsts) << c.client << " " << c.proto;
  }
  EXPECT_EQ(send(s.port,
                 [] {
                   Request r;
                   r.tls = false;
                   return r;
                 }())
                .status,
            200);
}

// The login brake and the request rate go by the client, so under an
// identity prefix of /64 one device's other addresses find them spent;
// under the default every address has its own.
TEST(CollectorDashboard, TheLoginBrakeAndTheRateGoByTheIdentityPrefix) {
  TempDir d;
  const std::string pw = d.file("dashboard.password");
  std::ofstream(pw)
      << service::hash_password("correct horse battery", service::MIN_PASSWORD_ITERATIONS).value() << "\n";
  ASSERT_EQ(failure_of(service::open_store("sqlite:" + d.file("dash.db"))), "");  // its schema
  const struct {
    const char* name;
    bool by_64;
    int sixth_login, third_lookup;  // from another address of the /64
  } cases[] = {
      {"every address its own client", false, 303, 200},
      {"one client per /64", true, 429, 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dash = service::open_dashboard("sqlite:" + d.file("dash.db"), pw);
    ASSERT_EQ(failure_of(dash), "");
    auto opt = Served::default_options();
    opt.dashboard = dash->get();
    if (c.by_64) {
      opt.clients.campus = {service::parse_cidr("fd00::/8").value()};
      opt.clients.identity = {64};
    }
    Served s("sqlite", opt);
    auto login = [](const char* client) {
      Request r;
      r.method = "POST";
      r.target = "/dashboard/login";
      r.content_type = "application/x-www-form-urlencoded";
      r.body = "password=wrong";
      r.headers.push_back({"X-Real-IP", client});
      return r;
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(send(s.port, login("fd00:0:0:1::1")).status, 303) << i;
    EXPECT_EQ(send(s.port, login("fd00:0:0:1:aaaa::2")).status, c.sixth_login);
    EXPECT_EQ(send(s.port, login("fd00:0:0:2::1")).status, 303);  // another /64: another client
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opt = Served::default_options();
    opt.rate_per_second = 0.001;
    opt.rate_burst = 2;
    if (c.by_64) {
      opt.clients.campus = {service::parse_cidr("fd00::/8").value()};
      opt.clients.identity = {64};
    }
    Served s("sqlite", opt);
    auto from = [](const char* client) {
      Request r = lookup("0a:00:00:00:00:01");
      r.headers.push_back({"X-Real-IP", client});
      return r;
    };
    for (int i = 0; i < 2; ++i) ASSERT_EQ(send(s.port, from("fd00:0:0:1::1")).status, 200) << i;
    EXPECT_EQ(send(s.port, from("fd00:0:0:1::3")).status, c.third_lookup);
  }
}

// Sign-in through the reverse proxy: the user header counts only from a
// trusted proxy, and only with an allowed group; the password login stays
// for everyone else.
TEST(CollectorDashboard, ProxySignInTrustsOnlyTheProxyAndItsGroups) {
  TempDir d;
  const std::string pw = d.file("dashboard.password");
  std::ofstream(pw)
      << service::hash_password("correct horse battery", service::MIN_PASSWORD_ITERATIONS).value() << "\n";
  ASSERT_EQ(failure_of(service::open_store("sqlite:" + d.file("dash.db"))), "");
  service::DashboardOptions dopt;
  dopt.proxy_sign_in = true;
  dopt.allowed_groups = {"wifi-admins", "noc"};
  auto dash = service::open_dashboard("sqlite:" + d.file("dash.db"), pw, dopt);
  ASSERT_EQ(failure_of(dash), "");
  const service::MetricsPtr metrics = service::make_metrics();
  auto opt = Served::default_options();
  opt.cert_file.clear();
  opt.key_file.clear();
  opt.dashboard = dash->get();
  opt.metrics = metrics.get();
  opt.dashboard_user_header = "X-Remote-User";
  opt.dashboard_group_header = "X-Remote-Groups";
  Served s("sqlite", opt);
  struct Case {
    const char* source;  // TCP source; 127.0.0.1 is the trusted proxy
    const char* user;    // X-Remote-User; nullptr: none
    const char* groups;  // X-Remote-Groups; nullptr: none
    int page;            // status of GET /dashboard/
    bool cookie;         // a session cookie comes with it
    const char* me;      // the user /api/me names with that cookie; "" none
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "ada@campus.example", "staff, wifi-admins", 200, true, "ada@campus.example"},
      {"127.0.0.1", "grace", "noc", 200, true, "grace"},
      {"127.0.0.1", "eve", "students;staff", 403, false, ""},  // no allowed group
      {"127.0.0.1", "eve", nullptr, 403, false, ""},
      {"127.0.0.2", "mallory", "wifi-admins", 303, false, ""},  // not the proxy: header ignored
      {"127.0.0.1", nullptr, "wifi-admins", 303, false, ""},    // no user: password login
      {"127.0.0.1", "", "wifi-admins", 303, false, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.target = "/dashboard/";
    r.tls = false;
    r.source = c.source;
    if (c.user) r.headers.push_back({"X-Remote-User", c.user});
    if (c.groups) r.headers.push_back({"X-Remote-Groups", c.groups});
    const auto got = send(s.port, r);
    const std::string what = std::string(c.source) + " " + (c.user ? c.user : "-");
    EXPECT_EQ(got.status, c.page) << what << ": " << got.body;
    if (c.page == 303) {
      EXPECT_EQ(got.headers.at("Location"), "/dashboard/login") << what;
    }
    if (c.page == 403) {
      // A page path gets the refusal as a page in the dashboard's look; the
      // API keeps its JSON answer; the style sheet stays reachable.
      EXPECT_EQ(got.headers.at("Content-Type"), "text/html; charset=utf-8") << what;
      EXPECT_NE(got.body.find("no group allowed to use the dashboard"), std::string::npos) << got.body;
      EXPECT_NE(got.body.find("/dashboard/static/dashboard.css"), std::string::npos) << got.body;
      Request api = r;
      api.target = "/dashboard/api/campus";
      const auto refused = send(s.port, api);
      EXPECT_EQ(refused.status, 403) << what;
      EXPECT_EQ(nlohmann::json::parse(refused.body).value("message", ""),
                "login: your account is in no group allowed to use the dashboard")
          << refused.body;
      Request css = r;
      css.target = "/dashboard/static/dashboard.css";
      EXPECT_EQ(send(s.port, css).status, 200) << what;
    }
    const auto cookie = got.headers.find("Set-Cookie");
    ASSERT_EQ(cookie != got.headers.end(), c.cookie) << what;
    if (!c.cookie) continue;
    // The session stands on its own: the next request needs no header.
    Request me;
    me.target = "/dashboard/api/me";
    me.tls = false;
    me.source = c.source;
    me.headers = {{"Cookie", cookie->second.substr(0, cookie->second.find(';'))}};
    const auto who = send(s.port, me);
    EXPECT_EQ(who.status, 200) << what;
    EXPECT_EQ(nlohmann::json::parse(who.body).value("user", nlohmann::json()), nlohmann::json(nullptr))
        << "without the proxy's header the page names nobody: " << who.body;
    me.headers.push_back({"X-Remote-User", c.user});
    if (c.groups) me.headers.push_back({"X-Remote-Groups", c.groups});
    EXPECT_EQ(nlohmann::json::parse(send(s.port, me).body).value("user", ""), c.me) << what;
  }
  const std::string scrape = service::render_metrics(*metrics, {});
  EXPECT_NE(scrape.find("lumora_dashboard_untrusted_user_headers_total 1\n"), std::string::npos) << scrape;
}

TEST(CollectorConnection, SlowAndIdleClientsAreCutOffWithoutStallingOthers) {
  auto opt = Served::default_options();
  opt.request_timeout = std::chrono::milliseconds(400);
  opt.tls_handshake_timeout = std::chrono::milliseconds(400);
  Served s("sqlite", opt);
  net::io_context io;
  // A raw TCP connection that never starts TLS, and one that sends half a
  // request header over TLS and stops.
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port));
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(std::string(LUMORA_TEST_PKI) + "/ca.pem");
  beast::ssl_stream<beast::tcp_stream> slow(io, ctx);
  beast::get_lowest_layer(slow).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port));
  slow.handshake(ssl::stream_base::client);
  net::write(slow, net::buffer(std::string("POST /log-wifi HTTP/1.1\r\nHost: x\r\nContent-Le")));
  EXPECT_EQ(send(s.port, Request{}).status, 200);  // others are served meanwhile

  const auto t0 = std::chrono::steady_clock::now();
  char byte;
  beast::error_code ec1, ec2;
  idle.read_some(net::buffer(&byte, 1), ec1);
  // The request that had begun is told why (408), then closed.
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(slow, buf, res, ec2);
  EXPECT_FALSE(ec2) << ec2.message();
  EXPECT_EQ(res.result_int(), 408u);
  slow.read_some(net::buffer(&byte, 1), ec2);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(ec1) << "the idle connection was not closed";
  EXPECT_TRUE(ec2) << "the slow request was not cut off";
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(CollectorConnection, KeepAliveServesManyRequestsOnOneConnection) {
  Served s("sqlite");
  net::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(std::string(LUMORA_TEST_PKI) + "/ca.pem");
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> st(io, ctx);
  beast::get_lowest_layer(st).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port));
  st.handshake(ssl::stream_base::client);
  beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    http::request<http::string_body> req(http::verb::post, "/log-wifi", 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = client_body(building(0), std::nullopt, std::nullopt, "unknown");
    req.prepare_payload();
    http::write(st, req);
    http::response<http::string_body> res;
    http::read(st, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_TRUE(res.keep_alive());
  }
  EXPECT_EQ(count_rows(s.db_url, "measurements"), 3);
}

TEST(CollectorQueue, AFullWriteQueueAnswers503WithRetryAfter) {
  TempDir hold_dir;
  auto opt = Served::default_options();
  Served s("sqlite", opt, /*queue_size=*/1);
  // Another connection holds the write lock, so the writer thread blocks in
  // its first commit; one more write fills the queue of one.
  sqlite3* blocker = nullptr;
  ASSERT_EQ(sqlite3_open(s.db_url.substr(7).c_str(), &blocker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto body = client_body(building(0), std::nullopt, std::nullopt, "unknown");
  std::vector<std::thread> senders;
  std::vector<Reply> early(2);
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&, i] { early[static_cast<std::size_t>(i)] = send(s.port, upload(body)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  auto r = send(s.port, upload(body));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.headers["Retry-After"], "1");
  sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(blocker);
  for (auto& t : senders) t.join();
  for (const auto& e : early) EXPECT_EQ(e.status, 200) << e.error << e.body;
  EXPECT_EQ(count_rows(s.db_url, "measurements"), 2);
}

// A run of the daily budget counts only a write that was queued: the 503
// of a full queue, and the 507 of the disk floor, leave the client's runs
// as they were.
TEST(CollectorQueue, AnUploadNotQueuedUsesNoRunOfTheBudget) {
  auto opt = Served::default_options();
  opt.daily_uploads = 3;
  opt.daily_uploads_per_prefix = 3;
  std::atomic<std::uint64_t> free_mb{100};
  opt.disk_space = [&free_mb] {
    return std::optional<service::DiskSpace>(
        service::DiskSpace{free_mb.load() * 1024 * 1024, std::uint64_t{100000} * 1024 * 1024});
  };
  opt.min_free_bytes = 50 * 1024 * 1024;
  Served s("sqlite", opt, /*queue_size=*/1);
  const auto body = client_body(building(0), std::nullopt, std::nullopt, "unknown");
  // Below the floor: 507, twice.
  free_mb = 10;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(send(s.port, upload(body)).status, 507);
  free_mb = 5000;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the volume is read once a second
  // The writer blocked in its first commit, one more write fills the queue
  // of one, and the next gets 503.
  sqlite3* blocker = nullptr;
  ASSERT_EQ(sqlite3_open(s.db_url.substr(7).c_str(), &blocker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::thread> senders;
  std::vector<Reply> early(2);
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&, i] { early[static_cast<std::size_t>(i)] = send(s.port, upload(body)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(s.port, upload(body)).status, 503);
  sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(blocker);
  for (auto& t : senders) t.join();
  for (const auto& e : early) EXPECT_EQ(e.status, 200) << e.error << e.body;
  // Two runs used, by the two stored uploads: one is left, of the client's
  // budget and of its network's ceiling alike.
  EXPECT_EQ(send(s.port, upload(body)).status, 200);
  const auto r = send(s.port, upload(body));
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(count_rows(s.db_url, "measurements"), 3);
}

TEST(CollectorStart, RefusesUnsafeOrBrokenSettings) {
  TempDir d;
  auto opened = service::open_store("sqlite:" + d.file("db"));
  ASSERT_TRUE(opened.ok());
  auto& store = **opened;
  auto queue = service::start_write_queue(store, 10, 10);
  net::io_context io;
  struct Case {
    const char* name;
    std::function<void(service::CollectorOptions&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"plain HTTP off loopback",
       [](auto& o) {
         o.cert_file = o.key_file = "";
         o.address = "0.0.0.0";
       },
       "loopback"},
      {"certificate without key", [](auto& o) { o.key_file = ""; }, "both"},
      {"missing certificate file", [](auto& o) { o.cert_file = "/nonexistent.pem"; }, "certificate"},
      {"not an address", [](auto& o) { o.address = "localhost"; }, "IP address"},
      {"no secret", [](auto& o) { o.secret = ""; }, "secret"},
  };
  for (const auto& c : cases) {
    auto o = Served::default_options();
    o.port = 0;
    c.change(o);
    auto st = service::start_collector(io, o, store, *queue);
    EXPECT_NE(failure_of(st).find(c.message), std::string::npos) << c.name << ": " << failure_of(st);
  }
  auto o = Served::default_options();
  o.port = 0;
  o.cert_file = o.key_file = "";
  auto st = service::start_collector(io, o, store, *queue);
  ASSERT_EQ(failure_of(st), "") << "plain HTTP on loopback is allowed";
  Request plain;
  plain.tls = false;
  std::thread t([&] { io.run_for(std::chrono::seconds(3)); });
  EXPECT_EQ(send(st->port, plain).status, 200);
  service::stop_collector(*st->collector, std::chrono::seconds(1), [&] { io.stop(); });
  t.join();
}

}  // namespace
}  // namespace lumora
