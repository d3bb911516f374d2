// The dashboard's login, access rules, API parameters and result cache,
// through dashboard_handle on a real SQLite store holding the fixed
// collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "dashboard/dashboard.h"
#include "dashboard/dashboard_parts.h"
#include "dashboard/figure_digits.h"
#include "service_stats_fixture.h"
#include "service_testkit.h"
#include "dashboard/stats.h"
#include "store/rollup.h"

using namespace lumora::service;
using namespace lumora::test;
using nlohmann::json;

namespace {

constexpr const char* PASSWORD = "correct horse battery";

std::string header(const DashboardReply& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// A form value as a browser sends it: percent-encoded, with + for blanks.
std::string form_encode(const std::string& text) {
  std::string enc;
  for (char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch))) enc.push_back(ch);
    else if (ch == ' ') enc.push_back('+');
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
      enc += buf;
    }
  }
  return enc;
}

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = make_test_db("sqlite");
    auto s = open_store(db->url);
    ASSERT_EQ(failure_of(s), "");
    store = std::move(s).take();
    ASSERT_EQ(failure_of(store_commit(*store, fixture_writes())), "");
    pw_file = (db->dir / "dashboard.password").string();
    std::ofstream(pw_file) << hash_password(PASSWORD, MIN_PASSWORD_ITERATIONS).value() << "\n";
  }
  void open(DashboardOptions opt = {}) {
    auto d = open_dashboard(db->url, pw_file, opt);
    ASSERT_EQ(failure_of(d), "");
    dash = std::move(d).take();
  }
  DashboardReply call(const std::string& method, const std::string& target, const std::string& cookie = "",
                      const std::string& body = "", std::int64_t now = FIX_NOW) {
    auto r =
        dashboard_handle(*dash, {method, target, cookie, "application/x-www-form-urlencoded", body}, now);
    if (!r) ADD_FAILURE() << target << " not answered";
    return r ? *r : DashboardReply{};
  }
  // Logs in and returns the Cookie header to send.
  std::string login(std::int64_t now = FIX_NOW) {
    auto r = call("POST", "/dashboard/login", "", std::string("password=") + "correct+horse%20battery", now);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(header(r, "Location"), "/dashboard/");
    const std::string c = header(r, "Set-Cookie");
    return c.substr(0, c.find(';'));
  }

  std::unique_ptr<TestDb> db;
  StorePtr store;
  std::string pw_file;
  DashboardPtr dash;
};

// A full login-failure table makes room for a new client by forgetting the
// clients whose buckets are full again, else the fullest bucket: never a
// braked client, whose wait many new keys would otherwise clear.
TEST(LoginFailureTable, AFullTableForgetsTheFullestBucketNeverABrakedOne) {
  using dash::LoginBucket;
  const double full = 5;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> held;  // client, failures left now
    std::size_t max;
    bool room;
    std::vector<std::string> forgotten;
  };
  const std::vector<Case> cases = {
      {"room left: nothing forgotten", {{"a", 0}, {"b", 3}}, 3, true, {}},
      {"full buckets go first, all of them",
       {{"a", 0}, {"b", full}, {"c", 2}, {"d", full}},
       4,
       true,
       {"b", "d"}},
      {"else the fullest bucket", {{"a", 0.5}, {"b", 2}, {"c", 4}, {"d", 0}}, 4, true, {"c"}},
      {"one failure left is not braked", {{"a", 0}, {"b", 1}, {"c", 0.99}}, 3, true, {"b"}},
      {"every client braked: none forgotten", {{"a", 0}, {"b", 0.5}, {"c", 0.99}}, 3, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, LoginBucket> table;
    for (const auto& [client, left] : c.held) table[client] = LoginBucket{left, 0};
    const bool room =
        dash::make_room_for_login_client(table, c.max, full, [](const LoginBucket& b) { return b.tokens; });
    EXPECT_EQ(room, c.room);
    if (room) {
      EXPECT_LT(table.size(), c.max);
    }
    for (const auto& [client, left] : c.held) {
      const bool gone = std::find(c.forgotten.begin(), c.forgotten.end(), client) != c.forgotten.end();
      EXPECT_EQ(table.count(client) == 0, gone) << client;
    }
  }
}

TEST(DashboardPassword, HashAndVerify) {
  const std::string h = hash_password("s3cret-passphrase", MIN_PASSWORD_ITERATIONS).value();
  EXPECT_EQ(h.rfind("pbkdf2-sha256$100000$", 0), 0u);
  EXPECT_NE(hash_password("s3cret-passphrase", MIN_PASSWORD_ITERATIONS).value(), h) << "salt must be random";
  EXPECT_FALSE(hash_password("s3cret-passphrase", MIN_PASSWORD_ITERATIONS - 1).ok()) << "too weak to make";
  const std::pair<std::string, bool> cases[] = {
      {"s3cret-passphrase", true},   {"s3cret-passphrasE", false}, {"", false},
      {"s3cret-passphrase ", false}, {"s3cret-passphras", false},
  };
  for (const auto& [pw, ok] : cases) EXPECT_EQ(verify_password(h, pw), ok) << pw;
  const char* malformed[] = {"", "pbkdf2-sha256$2000$abcd", "md5$1$00112233445566778899$00",
                             "pbkdf2-sha256$0$0011223344556677$00112233445566778899aabbccddeeff",
                             // A valid line for "" at 1 iteration: far too cheap to guess against.
                             "pbkdf2-sha256$1$00112233445566778899aabbccddeeff$"
                             "93ca875e0d7b30dd54ffa36f1475783ab6796bad8a8b346e28f578c2ace5c398",
                             "pbkdf2-sha256$99999$0011223344556677$00112233445566778899aabbccddeeff",
                             "pbkdf2-sha256$x$0011223344556677$00112233445566778899aabbccddeeff",
                             "pbkdf2-sha256$10$zz11223344556677$00112233445566778899aabbccddeeff"};
  for (const char* m : malformed) EXPECT_FALSE(verify_password(m, "")) << m;
}

// Every login computes what the line asks for, so a line that would make
// one attempt cost minutes is refused when the service starts, not obeyed.
TEST(DashboardPassword, HashLinesAreBoundedInCost) {
  const std::string salt16(32, 'a'), hash32(64, 'b');
  auto line = [](const std::string& iterations, const std::string& salt, const std::string& hash) {
    return "pbkdf2-sha256$" + iterations + "$" + salt + "$" + hash;
  };
  const struct {
    std::string line;
    bool accepted;
  } cases[] = {
      {line("100000", salt16, hash32), true},
      {line("10000000", salt16, hash32), true},
      {line("10000001", salt16, hash32), false},
      {line("2147483647", salt16, hash32), false},
      {line("2147483648", salt16, hash32), false},  // past int
      {line("99999999999999999999", salt16, hash32), false},
      {line("600000", std::string(16, 'c'), hash32), true},  // 8-byte salt
      {line("600000", std::string(14, 'c'), hash32), false},
      {line("600000", std::string(128, 'c'), hash32), true},  // 64-byte salt
      {line("600000", std::string(130, 'c'), hash32), false},
      {line("600000", salt16, std::string(128, 'D')), true},   // 64-byte hash, upper case
      {line("600000", salt16, std::string(130, 'd')), false},  // 65 bytes: a third PBKDF2 block
      {line("600000", salt16, std::string(8192, 'd')), false},
      {line("600000", salt16, hash32) + "$", false},
      {"PBKDF2-SHA256$600000$" + salt16 + "$" + hash32, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_password_hash(c.line);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.line.substr(0, 120);
    if (parsed) {
      std::string lower = c.line;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(format_password_hash(*parsed), lower);
    }
  }
  EXPECT_FALSE(hash_password("s3cret-passphrase", MAX_PASSWORD_ITERATIONS + 1).ok()) << "too costly to make";
}

TEST(DashboardPassword, OpenRefusesAWeakHashLine) {
  auto db = make_test_db("sqlite");
  ASSERT_TRUE(open_store(db->url).ok());
  const std::string pw = (db->dir / "weak.password").string();
  std::ofstream(pw) << "pbkdf2-sha256$1$00112233445566778899aabbccddeeff$"
                       "93ca875e0d7b30dd54ffa36f1475783ab6796bad8a8b346e28f578c2ace5c398\n";
  auto d = open_dashboard(db->url, pw);
  ASSERT_FALSE(d);
  EXPECT_NE(d.reason().find("--hash-password"), std::string::npos);
}

TEST(DashboardPassword, HashCommandReadsOneLine) {
  std::istringstream in("a long enough password\r\nignored\n");
  std::ostringstream out, err;
  ASSERT_EQ(hash_password_command(in, out, err), 0) << err.str();
  std::string line = out.str();
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  EXPECT_TRUE(verify_password(line, "a long enough password"));
  for (const char* bad : {"short\n", ""}) {
    std::istringstream i2(bad);
    std::ostringstream o2, e2;
    EXPECT_EQ(hash_password_command(i2, o2, e2), 2) << bad;
    EXPECT_EQ(o2.str(), "");
    EXPECT_NE(e2.str(), "");
  }
}

TEST_F(DashboardTest, OpenRefusesMissingOrMalformedPasswordFile) {
  auto missing = open_dashboard(db->url, pw_file + ".none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.reason().find("cannot read"), std::string::npos);
  std::ofstream(pw_file) << "plain-text-password\n";
  auto malformed = open_dashboard(db->url, pw_file);
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.reason().find("--hash-password"), std::string::npos);
}

TEST_F(DashboardTest, LoginSetsAStrictSessionCookie) {
  open();
  auto wrong = call("POST", "/dashboard/login", "", "password=wrong");
  EXPECT_EQ(wrong.status, 303);
  EXPECT_EQ(header(wrong, "Location"), "/dashboard/login?failed=1");
  EXPECT_EQ(header(wrong, "Set-Cookie"), "");
  EXPECT_EQ(call("POST", "/dashboard/login", "", "other=x").status, 303);
  auto json_body = dashboard_handle(
      *dash, {"POST", "/dashboard/login", "", "application/json", R"({"password":"correct horse battery"})"},
      FIX_NOW);
  EXPECT_EQ(json_body->status, 415);

  auto ok = call("POST", "/dashboard/login", "", "password=correct+horse+battery");
  ASSERT_EQ(ok.status, 303);
  const std::string cookie = header(ok, "Set-Cookie");
  EXPECT_EQ(cookie.rfind("__Host-lumora_dashboard=", 0), 0u) << cookie;
  for (const char* attr : {"; Path=/;", "; Max-Age=28800", "; HttpOnly", "; Secure", "; SameSite=Strict"})
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr << " in " << cookie;
  const std::string token = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, login().substr(cookie.find('=') + 1)) << "each login gets its own token";
}

TEST_F(DashboardTest, EveryDataPathNeedsALogin) {
  open();
  const std::string cookie = login();
  struct Case {
    const char* method;
    const char* target;
    int anonymous, logged_in;
  };
  const Case cases[] = {
      {"GET", "/dashboard", 301, 301},
      {"GET", "/dashboard/", 303, 200},
      {"GET", "/dashboard/login", 200, 200},
      {"GET", "/dashboard/static/dashboard.js", 200, 200},
      {"GET", "/dashboard/static/login.js", 200, 200},
      {"GET", "/dashboard/static/index.html", 404, 404},
      {"GET", "/dashboard/static/../index.html", 404, 404},
      {"GET", "/dashboard/static/nothing.js", 404, 404},
      {"GET", "/dashboard/api/buildings?range=7d", 401, 200},
      {"GET", "/dashboard/api/campus", 401, 200},
      {"GET", "/dashboard/api/building?name=x", 401, 404},
      {"GET", "/dashboard/api/secret", 401, 404},
      {"POST", "/dashboard/api/buildings", 401, 405},
      {"DELETE", "/dashboard/", 405, 405},
      {"GET", "/dashboard/logout", 405, 405},
      {"GET", "/dashboard/nothing", 404, 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.target).status, c.anonymous) << c.method << " " << c.target;
    EXPECT_EQ(call(c.method, c.target, cookie).status, c.logged_in)
        << c.method << " " << c.target << " logged in";
  }
  EXPECT_EQ(header(call("GET", "/dashboard/"), "Location"), "/dashboard/login");
  EXPECT_EQ(call("GET", "/dashboard/api/campus", "__Host-lumora_dashboard=" + std::string(64, 'a')).status,
            401);
  EXPECT_EQ(call("GET", "/dashboard/api/campus", "theme=dark; " + cookie + "; x=1").status, 200);
  for (const char* other : {"/", "/log-wifi", "/dashboardx", "/resolve-bssid/dashboard"})
    EXPECT_FALSE(dashboard_handle(*dash, {"GET", other, cookie, "", ""}, FIX_NOW)) << other;
}

TEST_F(DashboardTest, SessionsExpireAndEndAtLogout) {
  DashboardOptions opt;
  opt.session_lifetime = std::chrono::seconds(60);
  open(opt);
  const std::string cookie = login();
  EXPECT_EQ(call("GET", "/dashboard/api/campus", cookie, "", FIX_NOW + 59000).status, 200);
  EXPECT_EQ(call("GET", "/dashboard/api/campus", cookie, "", FIX_NOW + 60000).status, 401);
  const std::string again = login();
  auto out = call("POST", "/dashboard/logout", again);
  EXPECT_EQ(out.status, 303);
  EXPECT_NE(header(out, "Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(call("GET", "/dashboard/api/campus", again).status, 401);
}

// A script behind the proxy that sends no cookie holds one session for its
// user, not one per request: the table keeps the newest 1,000, and 2,000
// new ones would log every other user out.
TEST_F(DashboardTest, CookielessProxyRequestsReuseTheirUsersSession) {
  DashboardOptions opt;
  opt.proxy_sign_in = true;
  open(opt);
  auto proxied = [&](const std::string& user, const std::string& cookie, std::int64_t now) {
    DashboardRequest r("GET", "/dashboard/api/me", cookie);
    r.proxy_user = user;
    const auto got = dashboard_handle(*dash, r, now);
    EXPECT_TRUE(got && got->status == 200) << user;
    return got ? header(*got, "Set-Cookie") : std::string();
  };
  const std::string password = login();
  const std::string grace = proxied("grace", "", FIX_NOW);
  ASSERT_NE(grace, "");
  std::set<std::string> ada;
  for (int i = 0; i < 2000; ++i) ada.insert(proxied("ada", "", FIX_NOW + i * 1000).substr(0, 88));
  EXPECT_EQ(ada.size(), 1u) << "one user's cookie-less requests made more than one session";
  // Without the proxy's header, each session still stands on its own.
  EXPECT_EQ(call("GET", "/dashboard/api/campus", grace.substr(0, grace.find(';'))).status, 200);
  EXPECT_EQ(call("GET", "/dashboard/api/campus", password, "", FIX_NOW + 2000 * 1000).status, 200);
  EXPECT_EQ(lumora::testkit::sqlite_rows(db->url.substr(7), "SELECT COUNT(*) FROM dashboard_sessions"),
            (lumora::testkit::Rows{{"3"}}));
  // The reused cookie lives as long as its session: 1,999 s of 8 h gone.
  const std::string last = proxied("ada", "", FIX_NOW + 1999 * 1000);
  EXPECT_NE(last.find("; Max-Age=26801;"), std::string::npos) << last;
  // A logout ends it: the next request gets a session of its own.
  const std::string ada_cookie = last.substr(0, last.find(';'));
  EXPECT_EQ(call("POST", "/dashboard/logout", ada_cookie, "", FIX_NOW + 2000 * 1000).status, 303);
  const std::string after = proxied("ada", "", FIX_NOW + 2001 * 1000);
  EXPECT_NE(after.substr(0, after.find(';')), ada_cookie);
  EXPECT_NE(after.find("; Max-Age=28800;"), std::string::npos) << after;
  // Past half its lifetime a session is not handed out again.
  const std::string late = proxied("ada", "", FIX_NOW + 2001 * 1000 + 4 * 3600 * 1000 + 1000);
  EXPECT_NE(late.substr(0, late.find(';')), after.substr(0, after.find(';')));
}

TEST_F(DashboardTest, PagesAndDataCarryTheirTypesAndNoSecrets) {
  open();
  const std::string cookie = login();
  const std::pair<const char*, const char*> types[] = {
      {"/dashboard/", "text/html; charset=utf-8"},
      {"/dashboard/login", "text/html; charset=utf-8"},
      {"/dashboard/static/dashboard.css", "text/css; charset=utf-8"},
      {"/dashboard/static/dashboard.js", "text/javascript; charset=utf-8"},
      {"/dashboard/api/campus", "application/json"},
  };
  for (const auto& [target, type] : types) {
    auto r = call("GET", target, cookie);
    EXPECT_EQ(r.content_type, type) << target;
    EXPECT_NE(header(r, "Content-Security-Policy").find("default-src 'none'"), std::string::npos) << target;
    EXPECT_EQ(header(r, "Cache-Control"), "no-store") << target;
  }
  EXPECT_NE(call("GET", "/dashboard/", cookie).body.find("building-table"), std::string::npos);
  std::string all;
  for (const char* t : {"/dashboard/api/buildings?range=all", "/dashboard/api/campus?range=all"})
    all += call("GET", t, cookie).body;
  all += call("GET", "/dashboard/api/building?range=all&name=" + building_a(), cookie).body;
  for (const char* secret : {"voter-key", "\"v1\"", "voter_key", "pbkdf2"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(DashboardTest, ApiParametersAreChecked) {
  open();
  const std::string cookie = login();
  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"/dashboard/api/campus?range=1y", 400, "range: must be 24h, 7d, 30d or all"},
      {"/dashboard/api/campus?range=all&tz=900", 400, "tz: must be minutes east of UTC"},
      {"/dashboard/api/campus?tz=1.5", 400, "tz:"},
      {"/dashboard/api/building?range=all", 400, "name: a building name is required"},
      {"/dashboard/api/building?name=" + std::string(201, 'x'), 400, "at most 200"},
      {"/dashboard/api/building?name=Nowhere%20Hall", 404, "no such building"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.target, cookie);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  // Names arrive percent-encoded, with + for blanks.
  auto one =
      call("GET", "/dashboard/api/building?range=all&tz=-300&name=" + form_encode(building_a()), cookie);
  ASSERT_EQ(one.status, 200) << one.body;
  const json j = json::parse(one.body);
  EXPECT_EQ(j["summary"]["name"], building_a());
  EXPECT_EQ(j["summary"]["runs"], 5);
  EXPECT_EQ(j["generated_at"], FIX_NOW);
  auto day = json::parse(call("GET", "/dashboard/api/buildings?range=24h", cookie).body);
  EXPECT_EQ(day["buildings"][0]["runs"], 2);
  auto def = json::parse(call("GET", "/dashboard/api/buildings", cookie).body);
  EXPECT_EQ(def["buildings"][0]["runs"], 3) << "the default range is seven days";
}

// Every view shows what is stored: a result is reused only while the store
// is unchanged, so new runs show on the very next request in every view at
// once (the campus box and the buildings table never disagree).
TEST_F(DashboardTest, ViewsShowNewRunsOnTheNextRequest) {
  DashboardOptions opt;
  opt.cache_for = std::chrono::milliseconds(1000);
  int computed = 0;
  opt.compute_hook = [&computed] { ++computed; };
  open(opt);
  const std::string cookie = login();
  auto runs = [&](std::int64_t now) {
    return json::parse(
        call("GET", "/dashboard/api/campus?range=all", cookie, "", now).body)["summary"]["runs"];
  };
  auto building_runs = [&](std::int64_t now) {
    const auto table = json::parse(call("GET", "/dashboard/api/buildings?range=all", cookie, "", now).body);
    for (const auto& b : table["buildings"])
      if (b["name"] == building_b()) return b["runs"];
    return json();
  };
  EXPECT_EQ(runs(FIX_NOW), 10);
  EXPECT_EQ(building_runs(FIX_NOW), 4);
  const int first = computed;
  EXPECT_EQ(runs(FIX_NOW + 999), 10);
  EXPECT_EQ(computed, first) << "reused while the store is unchanged";
  ASSERT_EQ(failure_of(store_commit(
                *store, {run(building_b(), FIX_NOW, 90, 1, 1, 1, AP3, std::nullopt, std::nullopt)})),
            "");
  EXPECT_EQ(runs(FIX_NOW + 999), 11) << "the store changed: computed afresh";
  EXPECT_EQ(building_runs(FIX_NOW + 999), 5) << "and the table agrees";
  const int after = computed;
  EXPECT_EQ(runs(FIX_NOW + 1500), 11);
  EXPECT_EQ(computed, after) << "unchanged store, within its time";
  EXPECT_EQ(runs(FIX_NOW + 3000), 11);
  EXPECT_EQ(computed, after + 1) << "past its time a sliding range has moved on: computed afresh";
  opt.cache_for = std::chrono::milliseconds(0);
  opt.compute_hook = nullptr;
  open(opt);
  const std::string c2 = login();
  ASSERT_EQ(failure_of(store_commit(
                *store, {run(building_b(), FIX_NOW, 91, 1, 1, 1, AP3, std::nullopt, std::nullopt)})),
            "");
  EXPECT_EQ(json::parse(call("GET", "/dashboard/api/campus?range=all", c2).body)["summary"]["runs"], 12);
}

// A building's access points, as the page reads them: each row's link
// figures from its runs (the fixture's AP1 knows dBm, band, width and rate
// for two of its three runs; AP2 its signal only in percent), and the same
// in the access points' CSV.
TEST_F(DashboardTest, AccessPointRowsCarryTheLinkFigures) {
  open();
  const std::string cookie = login();
  const json b = json::parse(
      call("GET", "/dashboard/api/building?range=all&name=" + form_encode(building_a()), cookie).body);
  std::map<std::string, json> by_bssid;
  for (const auto& ap : b["access_points"]) by_bssid[ap["bssid"].get<std::string>()] = ap;
  ASSERT_EQ(by_bssid.size(), 2u) << b.dump();
  const json& ap1 = by_bssid[AP1];
  EXPECT_EQ(ap1["median_signal_dbm"], -63) << ap1.dump();
  EXPECT_EQ(ap1["band"], "5 GHz");
  EXPECT_EQ(ap1["channel_width_mhz"], 80);
  EXPECT_NEAR(ap1["median_rx_rate_mbps"].get<double>(), 633.35, 633.35 * ROLLUP_RELATIVE_ERROR);
  EXPECT_EQ(ap1["median_signal"], 50) << "the percentage stays beside it";
  const json& ap2 = by_bssid[AP2];
  for (const char* k : {"median_signal_dbm", "band", "channel_width_mhz", "median_rx_rate_mbps"}) {
    ASSERT_TRUE(ap2.contains(k)) << k;
    EXPECT_TRUE(ap2[k].is_null()) << k << ": " << ap2.dump();
  }
  EXPECT_EQ(ap2["median_signal"], 90);
  const json other = json::parse(
      call("GET", "/dashboard/api/building?range=all&name=" + form_encode(building_b()), cookie).body);
  ASSERT_EQ(other["access_points"].size(), 1u);
  EXPECT_EQ(other["access_points"][0]["band"], "2.4 GHz");
  EXPECT_EQ(other["access_points"][0]["channel_width_mhz"], 20);
  EXPECT_EQ(other["access_points"][0]["median_signal_dbm"], -71);

  const auto csv = call(
      "GET", "/dashboard/api/building.csv?range=all&table=access_points&name=" + form_encode(building_a()),
      cookie);
  ASSERT_EQ(csv.status, 200);
  EXPECT_NE(
      csv.body.find("median_signal,median_signal_dbm,band,channel_width_mhz,median_rx_rate_mbps,last_run"),
      std::string::npos)
      << csv.body;
  // dBm and MHz whole, the PHY rate to a tenth, as the JSON sends them.
  EXPECT_NE(csv.body.find(",50,-63,5 GHz,80,633.5,"), std::string::npos) << csv.body;
}

// Every figure of every view leaves with the digits of its unit (scores, ms
// and Mbit/s one decimal; dBm and percentages whole; shares two decimals),
// in the JSON and in its CSV; the grade letters were read from the figures
// before rounding.
TEST_F(DashboardTest, FiguresAreSentWithTheDigitsOfTheirUnit) {
  open();
  const std::string cookie = login();
  const std::string name = form_encode(building_a());
  std::size_t figures = 0;
  std::function<void(const json&, const std::string&)> walk = [&](const json& j, const std::string& where) {
    if (j.is_array()) {
      for (const auto& x : j) walk(x, where);
      return;
    }
    if (!j.is_object()) return;
    for (const auto& [k, v] : j.items()) {
      if (v.is_structured()) {
        walk(v, where + "." + k);
        continue;
      }
      const auto unit = figure_unit(k);
      if (!unit || !v.is_number()) continue;
      ++figures;
      EXPECT_EQ(v.dump(), figure_rounded(k, v).dump()) << where << "." << k;
      const std::string text = v.dump();
      const auto dot = text.find('.');
      const std::size_t decimals = dot == std::string::npos ? 0 : text.size() - dot - 1;
      const int allowed = *unit == "share" ? 2 : *unit == "dBm" || *unit == "%" || *unit == "MHz" ? 0 : 1;
      EXPECT_LE(decimals, static_cast<std::size_t>(allowed == 0 ? 0 : allowed))
          << where << "." << k << " " << text;
      if (allowed == 0) {
        EXPECT_TRUE(v.is_number_integer()) << where << "." << k << " " << text;
      }
    }
  };
  for (const std::string& target :
       std::vector<std::string>{"/dashboard/api/buildings?range=all", "/dashboard/api/campus?range=all",
                                "/dashboard/api/building?range=all&name=" + name}) {
    const auto r = call("GET", target, cookie);
    ASSERT_EQ(r.status, 200) << target;
    walk(json::parse(r.body), target);
  }
  EXPECT_GT(figures, 50u) << "the fixture's views carry figures of every kind";
  // The CSV sends what the JSON sends.
  const auto campus = json::parse(call("GET", "/dashboard/api/campus?range=all", cookie).body);
  const auto csv = call("GET", "/dashboard/api/campus.csv?range=all&table=standards", cookie);
  for (const auto& row : campus["standards"])
    for (const char* k : {"median_score", "poor_share"}) {
      if (!row[k].is_number()) continue;
      EXPECT_NE(csv.body.find("," + row[k].dump() + ","), std::string::npos) << k << " " << csv.body;
    }
}

TEST_F(DashboardTest, AsyncHandlerAnswersOnItsWorkers) {
  open();
  std::promise<DashboardReply> got;
  dashboard_handle_async(*dash, {"GET", "/dashboard/login", "", "", ""},
                         [&](DashboardReply r) { got.set_value(std::move(r)); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().status, 200);
}

// A login as a browser on `client` sends it.
DashboardRequest login_request(const std::string& client, const std::string& password) {
  DashboardRequest r("POST", "/dashboard/login", "", "application/x-www-form-urlencoded",
                     "password=" + form_encode(password));
  r.client = client;
  return r;
}

TEST_F(DashboardTest, FailedLoginsAreBrakedPerClientAndLoggedWithoutThePassword) {
  open();
  const std::string a(64, 'a'), b(64, 'b');
  auto attempt = [&](const std::string& client, const std::string& pw, std::int64_t now) {
    auto r = dashboard_handle(*dash, login_request(client, pw), now);
    return r ? *r : DashboardReply{};
  };
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    auto r = attempt(a, "wrong-guess-42", FIX_NOW + i);
    EXPECT_EQ(r.status, 303) << "failure " << i;
    EXPECT_EQ(header(r, "Location"), "/dashboard/login?failed=1");
  }
  // The sixth is refused unchecked, even with the right password.
  auto over = attempt(a, PASSWORD, FIX_NOW + 5);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(header(over, "Retry-After"), "12");
  EXPECT_EQ(header(over, "Set-Cookie"), "");
  // Another client is not held back; the first may try again after the wait.
  EXPECT_EQ(header(attempt(b, PASSWORD, FIX_NOW + 6), "Location"), "/dashboard/");
  EXPECT_EQ(header(attempt(a, PASSWORD, FIX_NOW + 12005), "Location"), "/dashboard/");
  const std::string log = testing::internal::GetCapturedStderr();
  std::size_t failed = 0;
  for (auto at = log.find("login failed from client aaaaaaaaaaaa "); at != std::string::npos;
       at = log.find("login failed from client aaaaaaaaaaaa ", at + 1))
    ++failed;
  EXPECT_EQ(failed, 5u) << log;
  EXPECT_EQ(log.find("wrong-guess"), std::string::npos) << "a password in the log";
  EXPECT_EQ(log.find(std::string(13, 'a')), std::string::npos) << "more than the key's prefix in the log";
}

TEST_F(DashboardTest, LoginFromAnotherSiteIsRefused) {
  open();
  struct Case {
    const char *origin, *fetch_site, *host;
    int status;
  };
  const Case cases[] = {
      {"", "", "dash.campus.example", 303},  // a command-line client
      {"https://dash.campus.example", "same-origin", "dash.campus.example", 303},
      {"https://DASH.campus.example:8443", "", "dash.campus.example:8443", 303},
      {"http://dash.campus.example", "", "dash.campus.example", 303},  // TLS ended by a proxy
      {"", "none", "dash.campus.example", 303},
      // Our own login page sends no referrer, so Chromium's form post says
      // "Origin: null"; its Sec-Fetch-Site still says same-origin.
      {"null", "same-origin", "dash.campus.example", 303},
      {"https://evil.example", "", "dash.campus.example", 403},
      {"https://dash.campus.example.evil.example", "", "dash.campus.example", 403},
      {"https://dash.campus.example:444", "", "dash.campus.example", 403},
      {"null", "", "dash.campus.example", 403},
      {"", "cross-site", "dash.campus.example", 403},
      {"", "same-site", "dash.campus.example", 403},
      {"https://dash.campus.example", "cross-site", "dash.campus.example", 403},
      {"https://dash.campus.example", "", "", 403},
  };
  for (const auto& c : cases) {
    DashboardRequest r = login_request("", PASSWORD);
    r.origin = c.origin;
    r.sec_fetch_site = c.fetch_site;
    r.host = c.host;
    auto got = dashboard_handle(*dash, r, FIX_NOW);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status) << c.origin << " | " << c.fetch_site << " | " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(header(*got, "Set-Cookie"), "");
    }
  }
  const std::string cookie = login();
  DashboardRequest out("POST", "/dashboard/logout", cookie);
  out.sec_fetch_site = "cross-site";
  EXPECT_EQ(dashboard_handle(*dash, out, FIX_NOW)->status, 403);
  EXPECT_EQ(call("GET", "/dashboard/", cookie).status, 200) << "a cross-site logout ended the session";
}

TEST_F(DashboardTest, OnlyAFewPasswordChecksComputeAtOnce) {
  // A check costing a good part of a second, so that the logins overlap.
  std::ofstream(pw_file) << hash_password(PASSWORD, 8 * MIN_PASSWORD_ITERATIONS).value() << "\n";
  DashboardOptions opt;
  opt.login_checks_at_once = 2;
  open(opt);
  constexpr int N = 6;
  std::vector<DashboardReply> got(N);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < N) std::this_thread::yield();
      got[static_cast<std::size_t>(i)] = *dashboard_handle(
          *dash, login_request(std::string(64, static_cast<char>('a' + i)), PASSWORD), FIX_NOW);
    });
  for (auto& t : threads) t.join();
  int in = 0, busy = 0;
  for (const auto& r : got) {
    if (r.status == 303 && header(r, "Location") == "/dashboard/") ++in;
    if (r.status == 429) {
      ++busy;
      EXPECT_EQ(header(r, "Retry-After"), "1");
    }
  }
  EXPECT_EQ(in + busy, N);
  EXPECT_GE(in, 1);
  EXPECT_GE(busy, 1) << N << " logins computed at once";
  EXPECT_EQ(dashboard_handle(*dash, login_request("z", PASSWORD), FIX_NOW)->status, 303)
      << "a check's place was not given back";
}

// The service hands logins to the dashboard's workers. While every check
// slot is computing, further logins are turned away at once: they neither
// wait for a worker nor hold up other dashboard requests behind them.
TEST_F(DashboardTest, LoginsOverTheLimitAreTurnedAwayWithoutWaitingForAWorker) {
  std::ofstream(pw_file) << hash_password(PASSWORD, 8 * MIN_PASSWORD_ITERATIONS).value() << "\n";
  DashboardOptions opt;
  opt.login_checks_at_once = 2;
  opt.threads = 2;
  open(opt);
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  auto send = [&](const std::string& client) {
    dashboard_handle_async(*dash, login_request(client, PASSWORD), [&](DashboardReply r) {
      std::lock_guard lock(m);
      order.push_back(r.status);
      cv.notify_all();
    });
  };
  send(std::string(64, 'a'));
  send(std::string(64, 'b'));
  constexpr std::size_t FLOOD = 20;
  for (std::size_t i = 0; i < FLOOD; ++i) send(std::string(64, static_cast<char>('c' + i)));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return order.size() == FLOOD + 2; }));
  for (std::size_t i = 0; i < FLOOD; ++i) EXPECT_EQ(order[i], 429) << "answer " << i;
  EXPECT_EQ(order[FLOOD], 303);
  EXPECT_EQ(order[FLOOD + 1], 303);
}

TEST_F(DashboardTest, RepliesOverTlsCarryStrictTransportSecurity) {
  open();
  const std::string cookie = login();
  for (const char* target :
       {"/dashboard/login", "/dashboard/", "/dashboard/api/campus", "/dashboard/nothing"}) {
    DashboardRequest r("GET", target, cookie);
    EXPECT_EQ(header(*dashboard_handle(*dash, r, FIX_NOW), "Strict-Transport-Security"), "") << target;
    r.tls = true;
    EXPECT_EQ(header(*dashboard_handle(*dash, r, FIX_NOW), "Strict-Transport-Security"), "max-age=31536000")
        << target;
  }
}

TEST_F(DashboardTest, AThrowingStatisticIsLoggedAndComputedAgainLater) {
  std::atomic<bool> fail{false};
  std::atomic<int> thrown{0};
  DashboardOptions opt;
  opt.cache_for = std::chrono::milliseconds(1000);
  opt.compute_hook = [&] {
    if (fail) {
      ++thrown;
      throw std::runtime_error("injected statistics fault");
    }
  };
  open(opt);
  testing::internal::CaptureStderr();
  // On the worker threads, at the wall clock's time (a new session for it).
  const std::string wall_cookie = login(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  auto async_get = [&](const std::string& target) {
    std::promise<DashboardReply> reply;
    DashboardRequest req("GET", target, wall_cookie, "", "");
    dashboard_handle_async(*dash, req, [&](DashboardReply r) { reply.set_value(std::move(r)); });
    auto f = reply.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  };
  fail = true;
  const auto waited = async_get("/dashboard/api/campus?range=all&tz=30");
  EXPECT_EQ(waited.status, 500);
  EXPECT_EQ(json::parse(waited.body)["status"], "error");
  EXPECT_EQ(thrown, 1);
  fail = false;
  const auto again = async_get("/dashboard/api/campus?range=all&tz=30");
  EXPECT_EQ(again.status, 200) << "a statistic that threw is computed again on the next request";
  EXPECT_EQ(json::parse(again.body)["summary"]["runs"], 10);
  dash.reset();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("dashboard error: injected statistics fault"), std::string::npos) << log;
}

// Sessions live in the database: a new instance (a restart, or another
// instance on the same PostgreSQL database) accepts them, and a logout at
// one ends them at all.
TEST(DashboardSessions, OutliveARestartAndAreSharedByInstancesOnOneDatabase) {
  for (const char* kind : {"sqlite", "postgresql"}) {
    SCOPED_TRACE(kind);
    auto db = make_test_db(kind);
    if (!db) continue;  // no PostgreSQL test server
    ASSERT_EQ(db->error, "");
    auto s = open_store(db->url);
    ASSERT_EQ(failure_of(s), "");
    const lumora::testkit::TempDir pw_dir;
    const std::string pw = pw_dir.file("password");
    std::ofstream(pw) << hash_password(PASSWORD, MIN_PASSWORD_ITERATIONS).value() << "\n";
    auto open = [&] {
      auto d = open_dashboard(db->url, pw);
      if (!d) ADD_FAILURE() << d.reason();
      return d ? std::move(d).take() : DashboardPtr();
    };
    auto status = [](Dashboard& d, const std::string& method, const std::string& target,
                     const std::string& cookie) {
      return dashboard_handle(d, DashboardRequest(method, target, cookie), FIX_NOW)->status;
    };
    auto log_in = [](Dashboard& d) {
      auto r = dashboard_handle(d, login_request("", PASSWORD), FIX_NOW);
      const std::string c = header(*r, "Set-Cookie");
      return c.substr(0, c.find(';'));
    };
    DashboardPtr one = open(), two = open();
    ASSERT_TRUE(one && two);
    const std::string cookie = log_in(*one);
    EXPECT_EQ(status(*two, "GET", "/dashboard/", cookie), 200) << "another instance refused the session";
    one.reset();
    DashboardPtr restarted = open();
    ASSERT_TRUE(restarted);
    EXPECT_EQ(status(*restarted, "GET", "/dashboard/", cookie), 200) << "a restart ended the session";
    EXPECT_EQ(status(*two, "POST", "/dashboard/logout", cookie), 303);
    EXPECT_EQ(status(*restarted, "GET", "/dashboard/", cookie), 303)
        << "a logout did not reach every instance";
    // Only the token's hash is kept.
    const std::string other = log_in(*restarted);
    const std::string sql = "SELECT token_hash FROM dashboard_sessions";
    const auto rows = std::string(kind) == "sqlite" ? lumora::testkit::sqlite_rows(db->url.substr(7), sql)
                                                    : lumora::testkit::pg_rows(db->url, sql);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].size(), 64u);
    EXPECT_EQ(rows[0][0].find(other.substr(other.find('=') + 1)), std::string::npos);
  }
}

}  // namespace

// Every table of the page as CSV, read back by Python's csv module: names a
// spreadsheet would run as formulas come back as text, names with commas,
// quotes and non-ASCII letters come back whole, and each file has the rows
// of its JSON view.
TEST_F(DashboardTest, TablesExportAsCsvThatPythonReadsBack) {
  const std::string formula = "=HYPERLINK(\"http://evil.example\",\"x\")";
  const std::string quoted = "Zürich Halle, \"Süd\"";
  ASSERT_EQ(failure_of(store_commit(*store, {run(formula, FIX_NOW - HOUR, 40, 1, 1, 1, AP3, "Wi-Fi 5", 45),
                                             run(quoted, FIX_NOW - HOUR, 60, 1, 1, 1, AP3, "Wi-Fi 6", 70),
                                             run("@Lab", FIX_NOW - HOUR, 70, 1, 1, 1, AP3, "Wi-Fi 6", 70)})),
            "");
  open();
  const std::string cookie = login();
  auto read_back = [&](const std::string& target) {
    const auto r = call("GET", target, cookie);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.content_type, "text/csv; charset=utf-8; header=present") << target;
    EXPECT_NE(header(r, "Content-Disposition").find("attachment; filename=\"lumora-"), std::string::npos);
    const std::string file = (db->dir / "export.csv").string();
    std::ofstream(file, std::ios::binary) << r.body;
    const std::string out = lumora::testkit::run_capture(
        "/usr/bin/python3 " + std::string(LUMORA_SOURCE_DIR) + "/tests/tools/read_csv.py " + file);
    const json rows = json::parse(out, nullptr, false);
    EXPECT_TRUE(rows.is_array()) << target << ": " << out;
    return rows.is_array() ? rows : json::array();
  };
  auto view = [&](const std::string& target) { return json::parse(call("GET", target, cookie).body); };

  const json table = read_back("/dashboard/api/buildings.csv?range=all");
  const json buildings = view("/dashboard/api/buildings?range=all")["buildings"];
  ASSERT_EQ(table.size(), buildings.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string name = buildings[i]["name"];
    const bool formula_like = name[0] == '=' || name[0] == '@';
    EXPECT_EQ(table[i]["name"], formula_like ? "'" + name : name);
    EXPECT_EQ(table[i]["runs"], std::to_string(buildings[i]["runs"].get<int>()));
  }
  std::set<std::string> names;
  for (const auto& row : table) names.insert(row["name"].get<std::string>());
  EXPECT_TRUE(names.count("'" + formula) && names.count(quoted) && names.count("'@Lab")) << table.dump();
  // The page's search box, as a parameter.
  const json found = read_back("/dashboard/api/buildings.csv?range=all&search=" + form_encode("zürich"));
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["name"], quoted);

  const std::string a = "/dashboard/api/building.csv?range=all&name=" + form_encode(building_a());
  const json one = view("/dashboard/api/building?range=all&name=" + form_encode(building_a()));
  EXPECT_EQ(read_back(a).size(), one["daily"].size());
  const json aps = read_back(a + "&table=access_points");
  // The building's file is named after it.
  std::string slug;
  for (const char c : building_a()) {
    if (std::isalnum(static_cast<unsigned char>(c))) slug += static_cast<char>(std::tolower(c));
    else if (!slug.empty() && slug.back() != '-') slug += '-';
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  EXPECT_EQ(header(call("GET", a + "&table=access_points", cookie), "Content-Disposition"),
            "attachment; filename=\"lumora-building-access-points-" + slug + "-all.csv\"");
  ASSERT_EQ(aps.size(), one["access_points"].size());
  EXPECT_EQ(aps[0]["bssid"], one["access_points"][0]["bssid"]);
  const json campus = view("/dashboard/api/campus?range=all");
  for (const char* t : {"standards", "worst_access_points", "worst_loaded_access_points", "daily"})
    EXPECT_EQ(read_back(std::string("/dashboard/api/campus.csv?range=all&table=") + t).size(),
              campus[t].size())
        << t;

  // Refusals stay JSON errors, as for the views.
  const struct {
    std::string target;
    int status;
  } refused[] = {{"/dashboard/api/campus.csv?table=buildings", 400},
                 {"/dashboard/api/buildings.csv?range=1y", 400},
                 {"/dashboard/api/building.csv?name=Nowhere", 404},
                 {"/dashboard/api/me.csv", 404},
                 {"/dashboard/api/.csv", 404}};
  for (const auto& c : refused) EXPECT_EQ(call("GET", c.target, cookie).status, c.status) << c.target;
  EXPECT_EQ(call("GET", "/dashboard/api/buildings.csv").status, 401);
}
