// Shared helpers of the collection service tests: a temporary directory, the
// real service on loopback (in-process, real TLS with the test CA, a real
// SQLite file or a fresh PostgreSQL database), a small HTTPS client that can
// bind a chosen 127.0.0.x source address, and SQL readers for both stores.
#pragma once
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "buildings_data.h"
#include "http/collector.h"
#include "store/store.h"
#include "result_text.h"
#include "store/write_queue.h"
#include "test_paths.h"

namespace lumora::testkit {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumora-svc-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// Standard output and error of a shell command (its exit status is not
// looked at: the caller checks what it printed).
inline std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* f = popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  return out;
}

inline constexpr const char* TEST_SECRET = "test-secret-0123456789abcdef";

inline std::string write_secret(const TempDir& d) {
  const auto p = d.file("secret");
  std::ofstream(p) << TEST_SECRET << "\n";
  return p;
}

// ---- SQL readers -----------------------------------------------------------
using Rows = std::vector<std::vector<std::string>>;

inline Rows sqlite_rows(const std::string& path, const std::string& sql) {
  Rows out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline Rows pg_rows(const std::string& url, const std::string& sql) {
  Rows out;
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(c);
    PQfinish(c);
    return out;
  }
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);  // "does not exist, skipping" and the like
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK)
    ADD_FAILURE() << PQerrorMessage(c) << " in " << sql;
  for (int i = 0; i < PQntuples(r); ++i) {
    std::vector<std::string> row;
    for (int j = 0; j < PQnfields(r); ++j) row.push_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
    out.push_back(row);
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

// The PostgreSQL cluster given to the test run, or empty (tests skip).
inline std::string pg_base_url() {
  const char* u = std::getenv("LUMORA_TEST_PG_URL");
  return u ? u : "";
}

// A new, empty database on the test cluster; returns its URL. Its name is
// this process's: one left by an earlier process that had the same id is
// dropped first (the cluster outlives its test runs, and ids come round).
inline std::string pg_fresh_database() {
  static std::atomic<int> counter{0};
  const std::string base = pg_base_url();
  const std::string name = "lumora_t_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  pg_rows(base, "DROP DATABASE IF EXISTS " + name);
  pg_rows(base, "CREATE DATABASE " + name);
  const auto scheme = base.find("://");
  const auto slash = base.find('/', scheme + 3);
  const auto query = base.find('?', scheme + 3);
  std::string head = base.substr(0, slash == std::string::npos ? query : slash);
  std::string tail = query == std::string::npos ? "" : base.substr(query);
  return head + "/" + name + tail;
}

// Runs SQL against either store's database URL ("sqlite:PATH" or postgres).
inline Rows db_rows(const std::string& url, const std::string& sql) {
  if (url.rfind("postgres", 0) == 0) return pg_rows(url, sql);
  return sqlite_rows(url.substr(7), sql);
}

inline long count_rows(const std::string& url, const std::string& table) {
  auto r = db_rows(url, "SELECT COUNT(*) FROM " + table);
  return r.empty() ? -1 : std::stol(r[0][0]);
}

// ---- the real service, in-process -----------------------------------------
struct Served {
  TempDir dir;
  std::string db_url;
  service::StorePtr store;
  service::WriteQueuePtr queue;
  net::io_context io{2};
  std::vector<std::thread> threads;
  std::shared_ptr<service::Collector> collector;
  unsigned short port = 0;

  // kind: "sqlite" or "postgresql". tweak adjusts the options before start.
  explicit Served(const std::string& kind, service::CollectorOptions opt = default_options(),
                  std::size_t queue_size = 1000) {
    db_url = kind == "postgresql" ? pg_fresh_database() : "sqlite:" + dir.file("lumora.db");
    auto opened = service::open_store(db_url);
    if (!opened) {
      ADD_FAILURE() << opened.reason();
      return;
    }
    store = std::move(opened).take();
    queue = service::start_write_queue(*store, queue_size, 500);
    opt.port = 0;
    auto started = service::start_collector(io, opt, *store, *queue);
    if (!started) {
      ADD_FAILURE() << started.reason();
      return;
    }
    collector = started->collector;
    port = started->port;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  static service::CollectorOptions default_options() {
    service::CollectorOptions o;
    o.cert_file = std::string(LUMORA_TEST_PKI) + "/server.pem";
    o.key_file = std::string(LUMORA_TEST_PKI) + "/server.key";
    o.secret = TEST_SECRET;
    o.rate_per_second = 0;
    o.daily_uploads = 0;             // the budget has its own test
    o.daily_uploads_per_prefix = 0;  // and so has the network prefix's ceiling
    o.log_requests = false;
    for (const char* p : {"127.0.0.1", "::1"}) o.trusted_proxies.push_back(service::parse_cidr(p).value());
    return o;
  }

  ~Served() {
    if (collector) {
      service::stop_collector(*collector, std::chrono::seconds(5), [this] { io.stop(); });
    } else {
      io.stop();
    }
    for (auto& t : threads) t.join();
    queue.reset();
    store.reset();
  }
};

// ---- HTTPS client ----------------------------------------------------------
struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string error;  // transport failure
};

struct Request {
  std::string method = "GET";
  std::string target = "/healthz";
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string source;  // local address to bind, e.g. "127.0.0.3"
  bool chunked = false;
  bool tls = true;
};

// One request on a connection of its own (TLS verified against the test CA
// unless rq.tls is off), and the whole reply; a transport failure in
// Reply::error. Compiled once, in service_testkit.cpp.
Reply send(unsigned short port, const Request& rq, const std::string& host = "127.0.0.1");

// An upload's body with the twelve members every console program sends,
// from the campus's first listed building: `ssid`, and `bssid` (null when
// empty).
inline std::string plain_upload_body(const std::string& ssid, const std::string& bssid = "") {
  return nlohmann::json({{"location", CAMPUS_BUILDINGS.at(0)},
                         {"download", 50.0},
                         {"upload", 10.0},
                         {"latency", 12.5},
                         {"jitter", 1.5},
                         {"packet_loss", 0.0},
                         {"score", 80.0},
                         {"ssid", ssid},
                         {"bssid", bssid.empty() ? nlohmann::json(nullptr) : nlohmann::json(bssid)},
                         {"score_adjusted", nullptr},
                         {"device_os", "Linux"},
                         {"device_wifi_standard", "802.11ac"}})
      .dump();
}

inline Request upload(const std::string& body) {
  Request r;
  r.method = "POST";
  r.target = "/log-wifi";
  r.body = body;
  return r;
}

inline Request vote(const std::string& bssid, const std::string& building, const std::string& client = "") {
  Request r;
  r.method = "POST";
  r.target = "/vote-bssid";
  r.body = R"({"bssid": ")" + bssid + R"(", "building": ")" + building + R"("})";
  r.headers = {{"ngrok-skip-browser-warning", "true"}};
  if (!client.empty()) r.headers.push_back({"X-Real-IP", client});
  return r;
}

inline Request lookup(const std::string& bssid) {
  Request r;
  r.target = "/resolve-bssid/" + bssid;
  r.headers = {{"ngrok-skip-browser-warning", "true"}};
  return r;
}

}  // namespace lumora::testkit
