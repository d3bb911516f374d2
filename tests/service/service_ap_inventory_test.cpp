// The access points' inventory file with the real dashboard on a real SQLite
// store holding the fixed collection: the names read at start beside the
// BSSIDs in the views and the CSV, a bad row kept out with the rest in, a
// change on disk picked up by the watch (the cached views with it), and a
// file that turns unusable or goes away leaving the last good names.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "dashboard/ap_inventory_file.h"
#include "dashboard/dashboard.h"
#include "dashboard/stats.h"
#include "service_stats_fixture.h"

using namespace lumora::service;
using namespace lumora::test;
using nlohmann::json;

namespace {

constexpr const char* PASSWORD = "inventory test password";

std::string header(const DashboardReply& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

std::string form(const std::string& s) {
  std::string out;
  for (const char c : s) out += c == ' ' ? std::string("+") : std::string(1, c);
  return out;
}

// Writes `text` to `path` the way the docs ask: beside it, then renamed in.
void put_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  std::ofstream(tmp, std::ios::binary) << text;
  std::filesystem::rename(tmp, path);
}

// name and floor of each access point of a view's list, by BSSID.
std::map<std::string, std::pair<json, json>> names_of(const json& view, const char* list) {
  std::map<std::string, std::pair<json, json>> out;
  for (const auto& ap : view.at(list))
    out[ap.at("bssid").get<std::string>()] = {ap.at("name"), ap.at("floor")};
  return out;
}

class ApInventoryService : public ::testing::Test {
 protected:
  void SetUp() override {
    db = make_test_db("sqlite");
    auto s = open_store(db->url);
    ASSERT_TRUE(s.ok()) << s.reason();
    store = std::move(s).take();
    ASSERT_TRUE(store_commit(*store, fixture_writes()).ok());
    pw_file = (db->dir / "dashboard.password").string();
    std::ofstream(pw_file) << hash_password(PASSWORD, MIN_PASSWORD_ITERATIONS).value() << "\n";
    inventory_path = (db->dir / "access-points.csv").string();
  }
  void TearDown() override {
    if (work) work->reset();
    io.stop();
    if (watcher.joinable()) watcher.join();
  }
  // Opens the inventory and the dashboard, and starts the watch.
  void start(std::chrono::milliseconds every) {
    auto f = open_ap_inventory_file(inventory_path, [this](const std::string& line) {
      std::lock_guard lock(m);
      log += line + "\n";
    });
    ASSERT_TRUE(f.ok()) << f.reason();
    file = *f;
    DashboardOptions opt;
    opt.access_points = file;
    auto d = open_dashboard(db->url, pw_file, opt);
    ASSERT_TRUE(d.ok()) << d.reason();
    dash = std::move(d).take();
    auto in = dashboard_handle(
        *dash,
        {"POST", "/dashboard/login", "", "application/x-www-form-urlencoded", "password=" + form(PASSWORD)},
        FIX_NOW);
    ASSERT_TRUE(in && in->status == 303);
    cookie = header(*in, "Set-Cookie").substr(0, header(*in, "Set-Cookie").find(';'));
    watch_ap_inventory_file(io, file, every);
    work.emplace(io.get_executor());
    watcher = std::thread([this] { io.run(); });
  }
  DashboardReply get(const std::string& target) {
    auto r = dashboard_handle(*dash, {"GET", target, cookie}, FIX_NOW);
    if (!r) ADD_FAILURE() << target;
    return r ? *r : DashboardReply{};
  }
  json building(const std::string& name) {
    return json::parse(get("/dashboard/api/building?range=all&name=" + form(name)).body);
  }
  std::string logged() {
    std::lock_guard lock(m);
    return log;
  }
  // Waits until the log holds `text` (the watch looks at the file every few
  // milliseconds here).
  bool wait_for_log(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (logged().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<TestDb> db;
  StorePtr store;
  std::string pw_file, inventory_path, cookie;
  std::shared_ptr<ApInventoryFile> file;
  DashboardPtr dash;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread watcher;
  std::mutex m;
  std::string log;
};

TEST_F(ApInventoryService, NamesFromTheFileFollowItsChangesAndSurviveABadOne) {
  put_file(inventory_path,
           "\xEF\xBB\xBF"
           "BSSID,Name,Building,Floor\r\n" +
               AP1 + ",LIB-AP-101,Main Library,1\r\n" + AP2 +
               ",LIB-AP-102, annex,Main Library,1\r\n" +  // a comma not quoted: refused
               AP3 + ",SCI-AP-3,Science,G\r\n");
  start(std::chrono::milliseconds(20));
  EXPECT_NE(logged().find("line 3 refused: has 5 fields where the header has 4"), std::string::npos)
      << logged();
  EXPECT_NE(logged().find("access points: 2 named by " + inventory_path + " (3 rows, 1 refused)"),
            std::string::npos)
      << logged();

  // At start: the good rows named, the refused one not.
  auto a = names_of(building(building_a()), "access_points");
  EXPECT_EQ(a[AP1], std::make_pair(json("LIB-AP-101"), json("1")));
  EXPECT_EQ(a[AP2], std::make_pair(json(nullptr), json(nullptr)));
  EXPECT_EQ(names_of(building(building_b()), "access_points")[AP3],
            std::make_pair(json("SCI-AP-3"), json("G")));
  const json campus = json::parse(get("/dashboard/api/campus?range=all").body);
  auto worst = names_of(campus, "worst_access_points");
  EXPECT_EQ(worst[AP1], std::make_pair(json("LIB-AP-101"), json("1"))) << campus.dump();
  EXPECT_EQ(worst[AP3], std::make_pair(json("SCI-AP-3"), json("G")));
  EXPECT_EQ(names_of(campus, "worst_loaded_access_points")[AP3], std::make_pair(json("SCI-AP-3"), json("G")));
  const auto csv =
      get("/dashboard/api/building.csv?range=all&table=access_points&name=" + form(building_a())).body;
  EXPECT_EQ(csv.rfind("bssid,name,floor,runs,", 0), 0u) << csv;
  // The verdicts and one access point's detail name it too.
  const json diagnosis = json::parse(get("/dashboard/api/diagnosis?range=all").body);
  EXPECT_EQ(names_of(diagnosis, "access_points")[AP3], std::make_pair(json("SCI-AP-3"), json("G")))
      << diagnosis.dump();
  const json one = json::parse(get("/dashboard/api/access_point?range=all&bssid=" + AP3).body);
  EXPECT_EQ(one.value("name", json()), json("SCI-AP-3")) << one.dump();
  EXPECT_EQ(one.value("floor", json()), json("G"));
  const auto diagnosis_csv = get("/dashboard/api/diagnosis.csv?range=all").body;
  EXPECT_EQ(diagnosis_csv.rfind("bssid,name,floor,building,", 0), 0u) << diagnosis_csv;
  EXPECT_NE(diagnosis_csv.find(AP3 + ",SCI-AP-3,G,"), std::string::npos) << diagnosis_csv;
  EXPECT_NE(csv.find("\r\n" + AP1 + ",LIB-AP-101,1,3,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n" + AP2 + ",,,1,"), std::string::npos) << csv;

  // Changed on disk: picked up by the watch, and the views computed before
  // (kept for 30 s while the store is unchanged) are not served again.
  put_file(inventory_path,
           "mac,name,floor\n" + AP1 + ",LIB-AP-101 (moved),2\n" + AP2 + ",\"LIB-AP-102, annex\",\n");
  ASSERT_TRUE(wait_for_log("access points: changed: 2 named by")) << logged();
  a = names_of(building(building_a()), "access_points");
  EXPECT_EQ(a[AP1], std::make_pair(json("LIB-AP-101 (moved)"), json("2")));
  EXPECT_EQ(a[AP2], std::make_pair(json("LIB-AP-102, annex"), json(nullptr)));
  EXPECT_EQ(names_of(building(building_b()), "access_points")[AP3],
            std::make_pair(json(nullptr), json(nullptr)));
  EXPECT_EQ(
      names_of(json::parse(get("/dashboard/api/campus?range=all").body), "worst_access_points")[AP1].first,
      "LIB-AP-101 (moved)");

  // A file that cannot be used, then none at all: the last good names stay,
  // and each is logged once.
  put_file(inventory_path, "ssid,name\neduroam,x\n");
  ASSERT_TRUE(wait_for_log("changed but cannot be used: line 1, the header row: must name the columns bssid"))
      << logged();
  EXPECT_NE(logged().find("the 2 access points read before stay"), std::string::npos);
  std::filesystem::remove(inventory_path);
  ASSERT_TRUE(wait_for_log("access points: cannot read " + inventory_path)) << logged();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string after = logged();
  EXPECT_EQ(after.find("cannot read"), after.rfind("cannot read")) << "logged again while unchanged:\n"
                                                                   << after;
  EXPECT_EQ(names_of(building(building_a()), "access_points")[AP1].first, "LIB-AP-101 (moved)");

  // Back again: read at the next look.
  put_file(inventory_path, "bssid,name\n" + AP3 + ",SCI-AP-3b\n");
  ASSERT_TRUE(wait_for_log("access points: changed: 1 named by")) << logged();
  EXPECT_EQ(names_of(building(building_b()), "access_points")[AP3].first, "SCI-AP-3b");
  EXPECT_EQ(names_of(building(building_a()), "access_points")[AP1].first, nullptr);
}

// At start a file that cannot be read or used is refused, saying why; with
// no inventory, the members are there and null.
TEST_F(ApInventoryService, AStartWithoutAUsableFileIsRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "--access-points-file: cannot read"},
      {"name,building\nx,y\n",
       "cannot be used: line 1, the header row: must name the columns bssid (or mac)"},
      {std::string(INVENTORY_MAX_BYTES + 1, '\n'), "cannot be used: the file is larger than 32 MiB"},
  };
  for (const auto& [text, why] : cases) {
    std::filesystem::remove(inventory_path);
    if (!text.empty()) put_file(inventory_path, text);
    const auto f = open_ap_inventory_file(inventory_path, [](const std::string&) {});
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.reason().find(why), std::string::npos) << f.reason();
  }
  auto d = open_dashboard(db->url, pw_file, {});
  ASSERT_TRUE(d.ok());
  dash = std::move(d).take();
  auto in = dashboard_handle(
      *dash,
      {"POST", "/dashboard/login", "", "application/x-www-form-urlencoded", "password=" + form(PASSWORD)},
      FIX_NOW);
  ASSERT_TRUE(in && in->status == 303);
  cookie = header(*in, "Set-Cookie").substr(0, header(*in, "Set-Cookie").find(';'));
  const auto a = names_of(building(building_a()), "access_points");
  EXPECT_EQ(a.at(AP1), std::make_pair(json(nullptr), json(nullptr)));
}

}  // namespace
