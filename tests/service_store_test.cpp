// The stores directly: versioned migrations, and two service instances
// sharing one PostgreSQL database.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "buildings_data.h"
#include "pg_connect.h"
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
  Rows versions;  // every step once, in order
  for (int v = 1; v <= service::store_schema_version(); ++v) versions.push_back({std::to_string(v)});
  EXPECT_EQ(db_rows(url, "SELECT version FROM schema_migrations ORDER BY version"), versions);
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
    m.upload_id = tag + "-" + std::to_string(i);
    batch.push_back(m);
  }
  batch.push_back(service::Vote{"0a:00:00:00:00:09", CAMPUS_BUILDINGS.at(0), "voter-0", 1000});
  return batch;
}

// What a batch left behind: runs per upload id, votes, and the registry.
Rows stored_state(const std::string& url) {
  Rows out = db_rows(url, "SELECT upload_id, COUNT(*) FROM measurements GROUP BY upload_id ORDER BY 1");
  for (auto& r : db_rows(url, "SELECT bssid, voter_key, building, voted_at FROM votes ORDER BY 1, 2"))
    out.push_back(r);
  for (auto& r : db_rows(url, "SELECT bssid, building, updated_at FROM registry ORDER BY 1"))
    out.push_back(r);
  return out;
}

TEST_P(StoreKinds, ABatchStoredAgainKeepsOneCopyOfEachUpload) {
  TempDir d;
  const auto url = fresh_url(d);
  auto opened = service::open_store(url);
  ASSERT_TRUE(std::holds_alternative<service::StorePtr>(opened)) << std::get<std::string>(opened);
  auto& store = *std::get<service::StorePtr>(opened);
  ASSERT_EQ(service::store_commit(store, upload_batch("u")), "");
  const Rows once = stored_state(url);
  ASSERT_EQ(once.size(), 5u);
  ASSERT_EQ(service::store_commit(store, upload_batch("u")), "");
  EXPECT_EQ(stored_state(url), once);
  ASSERT_EQ(service::store_commit(store, upload_batch("w")), "");
  EXPECT_EQ(count_rows(url, "measurements"), 6);
}

// The writer's connection is cut after its COMMIT reached the server and
// before the answer came back: the outcome is unknown to the store, which
// stores the batch again. Each upload is still there once.
TEST(PostgresStore, ACommitWhoseAnswerIsLostStoresTheBatchOnce) {
  if (pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  const auto url = pg_fresh_database();
  auto opened = service::open_store(url);
  ASSERT_TRUE(std::holds_alternative<service::StorePtr>(opened)) << std::get<std::string>(opened);
  auto& store = *std::get<service::StorePtr>(opened);
  std::atomic<int> commits{0};
  std::atomic<bool> committed_before_cut{false};
  service::set_pg_commit_sent_hook([&](int socket) {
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
  const std::string err = service::store_commit(store, upload_batch("u"));
  service::set_pg_commit_sent_hook(nullptr);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(committed_before_cut);
  EXPECT_EQ(commits.load(), 2) << "the batch was not stored again";
  EXPECT_EQ(count_rows(url, "measurements"), 3);
  EXPECT_EQ(db_rows(url, "SELECT COUNT(*) FROM votes"), Rows{{"1"}});
  // The writer goes on over its new connection.
  EXPECT_EQ(service::store_commit(store, upload_batch("w")), "");
  EXPECT_EQ(count_rows(url, "measurements"), 6);
}

// Lookups wait for the reader threads in a bounded queue: with the readers
// held up (the registry locked by another session), the lookups beyond the
// queue are answered at once with an error, and the queued ones later.
TEST(PostgresStore, LookupsBeyondTheQueueAreRefusedAtOnce) {
  if (pg_base_url().empty()) GTEST_SKIP() << "LUMORA_TEST_PG_URL is not set";
  const auto url = pg_fresh_database();
  auto opened = service::open_store(url);
  ASSERT_TRUE(std::holds_alternative<service::StorePtr>(opened)) << std::get<std::string>(opened);
  auto& store = *std::get<service::StorePtr>(opened);
  PGconn* locker = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
  PQclear(PQexec(locker, "BEGIN; LOCK TABLE registry IN ACCESS EXCLUSIVE MODE"));
  constexpr std::size_t extra = 50;
  const std::size_t total = service::PG_LOOKUP_QUEUE_LIMIT + 4 + extra;  // 4 reader threads
  std::atomic<std::size_t> refused{0}, answered{0};
  for (std::size_t i = 0; i < total; ++i)
    service::store_lookup_async(store, "0a:00:00:00:00:01", [&](service::Lookup l) {
      if (l.error.find("queue full") != std::string::npos) ++refused;
      else if (l.error.empty()) ++answered;
    });
  // The refusals came before any reader could answer.
  EXPECT_GE(refused.load(), extra);
  EXPECT_EQ(answered.load(), 0u);
  PQclear(PQexec(locker, "COMMIT"));
  PQfinish(locker);
  for (int i = 0; i < 1000 && refused + answered < total; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(refused + answered, total);
  EXPECT_LE(refused.load(), extra + 4);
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
  for (const auto& c : cases) {
    std::string err;
    PGconn* conn = service::pg_connect_limited(c.url, 1234, err);
    ASSERT_NE(conn, nullptr) << err;
    std::map<std::string, std::string> used;
    PQconninfoOption* opts = PQconninfo(conn);
    for (auto* o = opts; o && o->keyword; ++o)
      if (o->val) used[o->keyword] = o->val;
    PQconninfoFree(opts);
    EXPECT_EQ(used["connect_timeout"], c.connect_timeout) << c.url;
    EXPECT_EQ(used["keepalives"], "1");
    EXPECT_EQ(used["keepalives_idle"], "30");
    EXPECT_EQ(used["tcp_user_timeout"], "30000");
    PGresult* r = PQexec(conn, "SHOW statement_timeout");
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "1234ms");
    PQclear(r);
    PQfinish(conn);
  }
  // A server that accepts and never speaks: the connect gives up in time.
  net::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = silent.local_endpoint().port();
  std::string err;
  EXPECT_EQ(service::pg_connect_limited("postgresql://127.0.0.1:" + std::to_string(port) +
                                            "/x?connect_timeout=2", 1000, err),
            nullptr);
  EXPECT_NE(err.find("connect"), std::string::npos) << err;
}

}  // namespace
}  // namespace lumora
