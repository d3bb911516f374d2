// A small fixed collection with hand-computed medians and percentiles, shared
// by the statistics and dashboard tests, and the stores to put it in: a
// SQLite file, and PostgreSQL when LUMORA_TEST_PG_URL names a server (each
// test then works in a schema of its own, dropped at the end).
#pragma once
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "buildings_data.h"
#include "store/store.h"
#include "result_text.h"

namespace lumora::test {

using lumora::service::Measurement;
using lumora::service::Vote;
using lumora::service::Write;

// 2024-03-11 12:00 UTC, a Monday: "now" of every query on the fixture.
inline constexpr std::int64_t FIX_NOW = 1710158400000;
inline constexpr std::int64_t HOUR = 3600000;
inline constexpr std::int64_t DAY = 24 * HOUR;
// 2024-03-04 00:00 UTC, the Monday before.
inline constexpr std::int64_t MON = FIX_NOW - 7 * DAY - 12 * HOUR;

inline const std::string& building_a() { return CAMPUS_BUILDINGS.at(0); }
inline const std::string& building_b() { return CAMPUS_BUILDINGS.at(1); }
inline const std::string& building_empty() { return CAMPUS_BUILDINGS.at(2); }
inline const std::string ANNEX = "Old Annex (not on the list)";
inline const std::string AP1 = "00:11:22:33:44:01", AP2 = "00:11:22:33:44:02", AP3 = "00:11:22:33:44:03";

inline Measurement run(const std::string& where, std::int64_t at, double score, double down, double up,
                       double lat, std::optional<std::string> bssid, std::optional<std::string> standard,
                       std::optional<double> adjusted) {
  Measurement m;
  m.location = where;
  m.received_at_ms = at;
  m.score = score;
  m.download = down;
  m.upload = up;
  m.latency = lat;
  m.jitter = 1;
  m.packet_loss = 0;
  m.ssid = "eduroam";
  m.bssid = std::move(bssid);
  m.device_wifi_standard = std::move(standard);
  m.score_adjusted = adjusted;
  m.device_os = "Linux";
  m.voter_key = "voter-key-" + std::to_string(at);
  return m;
}

// The same run with latency under load (download, upload) and the signal.
inline Measurement loaded(Measurement m, std::optional<double> down, std::optional<double> up,
                          std::optional<double> signal) {
  m.download_latency_loaded = down;
  m.upload_latency_loaded = up;
  m.upload_latency_source = up ? std::optional<std::string>("server") : std::nullopt;
  m.signal = signal;
  return m;
}

// The same run with the link's figures: the signal in dBm, the frequency,
// the channel width and the rx PHY rate.
inline Measurement linked(Measurement m, double dbm, double frequency_mhz, double width_mhz, double rx_mbps) {
  m.signal_dbm = dbm;
  m.frequency_mhz = frequency_mhz;
  m.channel_width_mhz = width_mhz;
  m.rx_rate_mbps = rx_mbps;
  return m;
}

// Building A: scores 20 50 65 80 95 (median 65, 10th percentile 32);
// building B: 40 44 70 58 (median 51, 10th percentile 41.2); the annex: 10.
// Under load, building A: download 60 80 45 (median 60), upload 110 52
// (81), idle latency of those runs 10 20 40 (20), signal 40 50 70 90 (60);
// building B: download 150 250 90 (150), upload 200 120 (160), idle 50 60
// 20 (50), signal 30 35 80 (35). Campus: download 85, upload 115, idle 30.
// AP1: download 60 80 (70), upload 110, idle 10 20 (15), signal 40 50 70
// (50); AP2: 45, 52, idle 40, signal 90; AP3 as building B. The link's
// figures: AP1 -60 and -66 dBm (-63), 5 GHz twice, 80 MHz twice, rx 866.7
// and 400 Mbit/s (633.35; kept as 867 and 400, 633.5), its third run none;
// AP2 none (its signal only in percent); AP3 one run on 2.4 GHz at 20 MHz.
inline std::vector<Write> fixture_writes() {
  const std::string& a = building_a();
  const std::string& b = building_b();
  std::vector<Write> w = {
      linked(loaded(run(a, MON + 8 * HOUR + 30 * 60000, 20, 10, 5, 10, AP1, "Wi-Fi 6", 30), 60, 110, 40), -60,
             5180, 80, 866.7),
      linked(loaded(run(a, MON + 9 * HOUR + 15 * 60000, 50, 40, 5, 20, AP1, "Wi-Fi 6", 60), 80, std::nullopt,
                    50),
             -66, 5500, 80, 400),
      loaded(run(a, MON + DAY + 14 * HOUR, 65, 20, 6, 30, AP1, "Wi-Fi 6", 70), std::nullopt, std::nullopt,
             70),
      loaded(run(a, MON + 6 * DAY + 23 * HOUR + 30 * 60000, 80, 30, 7, 40, AP2, "Wi-Fi 4", 85), 45, 52, 90),
      run(a, FIX_NOW - 2 * HOUR, 95, 50, 8, 100, std::nullopt, "Wi-Fi 6", 96),
      loaded(run(b, MON + 2 * DAY + 10 * HOUR, 40, 5, 1, 50, AP3, std::nullopt, std::nullopt), 150, 200, 30),
      loaded(run(b, MON + 2 * DAY + 11 * HOUR, 44, 6, 2, 60, AP3, std::nullopt, std::nullopt), 250,
             std::nullopt, 35),
      linked(
          loaded(run(b, MON + 2 * DAY + 12 * HOUR, 70, 9, 3, 20, AP3, "Wi-Fi 5", std::nullopt), 90, 120, 80),
          -71, 2437, 20, 144.4),
      run(b, FIX_NOW - HOUR, 58, 7, 2, 30, AP3, std::nullopt, std::nullopt),
      run(ANNEX, MON + 3 * DAY, 10, 1, 1, 300, std::nullopt, "Wi-Fi 4", 25),
  };
  for (const char* v : {"v1", "v2", "v3"}) w.push_back(Vote{AP1, a, v, MON + DAY});
  w.push_back(Vote{AP1, b, "v4", MON + DAY});
  w.push_back(Vote{AP2, a, "v1", MON + 6 * DAY});
  return w;
}

// One store for one test; `url` opens it. make_test_db gives nullptr only
// for PostgreSQL when LUMORA_TEST_PG_URL is unset.
struct TestDb {
  std::string kind, url, schema, base;
  std::string error;  // the PostgreSQL server named could not be prepared
  std::filesystem::path dir;
  ~TestDb() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
    if (!schema.empty()) {
      PGconn* c = PQconnectdb(base.c_str());
      PQclear(PQexec(c, ("DROP SCHEMA " + schema + " CASCADE").c_str()));
      PQfinish(c);
    }
  }
};

inline std::unique_ptr<TestDb> make_test_db(const std::string& kind) {
  static std::atomic<int> seq{0};
  auto db = std::make_unique<TestDb>();
  db->kind = kind;
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(++seq);
  if (kind == "sqlite") {
    // A folder of its own (mkdtemp), whatever else runs beside the test.
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumora-stats-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      db->error = "cannot make a folder for the test database";
      return db;
    }
    db->dir = tmpl;
    db->url = "sqlite:" + (db->dir / "lumora.db").string();
    return db;
  }
  const char* base = std::getenv("LUMORA_TEST_PG_URL");
  if (!base || !*base) return nullptr;
  db->base = base;
  db->schema = "lumora_dash_test_" + tag;
  PGconn* c = PQconnectdb(base);
  PGresult* r = PQexec(c, ("CREATE SCHEMA " + db->schema).c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    db->error = std::string("cannot create a test schema: ") + PQerrorMessage(c);
    db->schema.clear();
  }
  PQclear(r);
  PQfinish(c);
  db->url = db->base + (db->base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
            db->schema;
  return db;
}

}  // namespace lumora::test
