// The stores directly: versioned migrations, and two service instances
// sharing one PostgreSQL database.
#include <gtest/gtest.h>

#include <thread>

#include "buildings_data.h"
#include "service_testkit.h"

namespace lumora {
namespace {

using namespace lumora::testkit;

class StoreKinds : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql" && pg_base_url().empty())
      GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  }
  std::string fresh_url(const TempDir& d) {
    return GetParam() == "postgresql" ? pg_fresh_database() : "sqlite:" + d.file("lumora.db");
  }
};

TEST_P(StoreKinds, MigrationsRunOnceAndANewerSchemaIsRefused) {
  TempDir d;
  const auto url = fresh_url(d);
  for (int i = 0; i < 2; ++i) {
    auto opened = service::open_store(url);
    ASSERT_TRUE(std::holds_alternative<service::StorePtr>(opened)) << std::get<std::string>(opened);
  }
  EXPECT_EQ(db_rows(url, "SELECT version FROM schema_migrations ORDER BY version"),
            Rows{{std::to_string(service::store_schema_version())}});
  // The dashboard's columns exist under the names of the upload's members.
  db_rows(url, "SELECT location, download, upload, latency, jitter, packet_loss, score, ssid, bssid, "
               "score_adjusted, device_os, device_wifi_standard, received_at, voter_key FROM measurements");
  if (GetParam() == "sqlite") {
    EXPECT_EQ(sqlite_rows(url.substr(7), "PRAGMA journal_mode"), Rows{{"wal"}});
    sqlite3* db = nullptr;
    sqlite3_open(url.substr(7).c_str(), &db);
    sqlite3_exec(db, "INSERT INTO schema_migrations VALUES (99, 0)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  } else {
    pg_rows(url, "INSERT INTO schema_migrations VALUES (99, 0)");
  }
  auto newer = service::open_store(url);
  ASSERT_TRUE(std::holds_alternative<std::string>(newer));
  EXPECT_NE(std::get<std::string>(newer).find("newer"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreKinds, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param_info) { return param_info.param; });

TEST(PostgresStore, TwoInstancesSharingOneDatabaseCountEveryVoteOnce) {
  if (pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  const auto url = pg_fresh_database();
  std::vector<service::StorePtr> stores;
  for (int i = 0; i < 2; ++i) {
    auto opened = service::open_store(url);  // the second finds the schema in place
    ASSERT_TRUE(std::holds_alternative<service::StorePtr>(opened)) << std::get<std::string>(opened);
    stores.push_back(std::move(std::get<service::StorePtr>(opened)));
  }
  // 40 voters split across the instances, in batches, for the same BSSIDs;
  // building 0 gets 3 of every 4 votes.
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int inst = 0; inst < 2; ++inst)
    writers.emplace_back([&, inst] {
      for (int round = 0; round < 5; ++round) {
        std::vector<service::Write> batch;
        for (int v = 0; v < 4; ++v) {
          const int voter = inst * 20 + round * 4 + v;
          for (const char* bssid : {"0a:00:00:00:00:01", "0a:00:00:00:00:02"})
            batch.push_back(service::Vote{bssid, CAMPUS_BUILDINGS.at(voter % 4 == 3 ? 1 : 0),
                                          "voter-" + std::to_string(voter), 1000 + voter});
        }
        if (!service::store_commit(*stores[static_cast<std::size_t>(inst)], batch).empty()) ++failures;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db_rows(url, "SELECT bssid, building, COUNT(*) FROM votes GROUP BY bssid, building ORDER BY 1, 2"),
            (Rows{{"0a:00:00:00:00:01", CAMPUS_BUILDINGS.at(0), "30"},
                  {"0a:00:00:00:00:01", CAMPUS_BUILDINGS.at(1), "10"},
                  {"0a:00:00:00:00:02", CAMPUS_BUILDINGS.at(0), "30"},
                  {"0a:00:00:00:00:02", CAMPUS_BUILDINGS.at(1), "10"}}));
  for (auto& s : stores)
    EXPECT_EQ(service::store_lookup(*s, "0a:00:00:00:00:02").building, CAMPUS_BUILDINGS.at(0));
}

}  // namespace
}  // namespace lumora
