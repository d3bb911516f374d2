// Fills a SQLite (or PostgreSQL) collection with synthetic runs (a million by
// default) and, for each dashboard statistic and time range, prints: its time
// computed afresh from the kept statistics, from the runs themselves (the
// exact reference, once), and through the dashboard with its result cache
// warm; how far the kept figures are from the exact ones; what keeping the
// buckets costs per upload; the database's size; and how soon a dashboard
// that keeps every view computed has them all after a start.
//
//   bench_dashboard DB_PATH|POSTGRESQL_URL [RUNS] [REPEATS]
//
// LUMORA_BENCH_VIEWS=diagnosis,campus (say) times only those views, and
// LUMORA_BENCH_RANGES=30d,all only those ranges. The
// diagnosis's exact reference holds every run in memory, so above a
// million runs it is left out ("-").
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "buildings_data.h"
#include "dashboard/dashboard.h"
#include "dashboard/stats.h"
#include "exact_stats.h"
#include "store/db.h"
#include "store/rollup_sql.h"
#include "store/store.h"

using namespace lumora::service;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long count_runs(const std::string& url) {
  auto st = open_stats(url);
  if (!st.ok()) return -1;
  auto r = stats_campus(**st, {0, 0}, 1000000000);
  return r ? r.value()["summary"]["runs"].get<long>() : -1;
}

// How far the kept figures are from the exact ones: the largest difference
// of a score figure (percentiles, shares), and the largest relative
// difference of a throughput or latency figure. Also whether the two have
// the same shape (rows, names, counts).
struct Gap {
  double score = 0, other = 0;
  bool same_shape = true;
  std::string first_mismatch;
};

bool approximate(const std::string& key) {
  return key.find("download") != std::string::npos || key.find("upload") != std::string::npos ||
         key.find("latency") != std::string::npos;
}

void compare(const nlohmann::json& kept, const nlohmann::json& exact, const std::string& key,
             const std::string& path, Gap& g) {
  auto mismatch = [&] {
    if (g.same_shape)
      g.first_mismatch =
          path + ": kept " + kept.dump().substr(0, 80) + ", exact " + exact.dump().substr(0, 80);
    g.same_shape = false;
  };
  if (kept.is_number_float() || exact.is_number_float()) {
    if (!kept.is_number() || !exact.is_number()) return mismatch();
    const double a = kept.get<double>(), b = exact.get<double>();
    if (approximate(key)) g.other = std::max(g.other, b == 0 ? std::abs(a) : std::abs(a - b) / std::abs(b));
    else g.score = std::max(g.score, std::abs(a - b));
    return;
  }
  if (kept.type() != exact.type()) return mismatch();
  if (kept.is_object()) {
    if (kept.size() != exact.size()) return mismatch();
    for (const auto& [k, v] : exact.items()) {
      if (!kept.contains(k)) return mismatch();
      if (k == "generated_at") continue;
      compare(kept[k], v, k, path + "." + k, g);
    }
  } else if (kept.is_array()) {
    if (kept.size() != exact.size()) return mismatch();
    for (std::size_t i = 0; i < kept.size(); ++i)
      compare(kept[i], exact[i], key, path + "[" + std::to_string(i) + "]", g);
  } else if (kept != exact) {
    mismatch();
  }
}

// Bytes the collection takes: the SQLite file (with its WAL), or
// PostgreSQL's runs and buckets with their indexes.
std::string database_size(const std::string& target, bool pg) {
  char buf[160];
  if (!pg) {
    std::uintmax_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      const auto n = std::filesystem::file_size(target + suffix, ec);
      if (!ec) bytes += n;
    }
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576);
    return buf;
  }
  PGconn* c = PQconnectdb(target.c_str());
  PGresult* r = PQexec(c, "SELECT pg_total_relation_size('measurements'), pg_total_relation_size('rollups')");
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    std::snprintf(buf, sizeof buf, "runs %.1f MiB, kept statistics %.1f MiB",
                  std::strtod(PQgetvalue(r, 0, 0), nullptr) / 1048576,
                  std::strtod(PQgetvalue(r, 0, 1), nullptr) / 1048576);
  else std::snprintf(buf, sizeof buf, "unknown (%s)", PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
  return buf;
}

// What keeping the buckets costs a commit: `batches` batches of 64 runs like
// the fill's, counted and written into a scratch copy of the rollups table
// inside their own transactions. Microseconds per run.
double rollup_cost_us(const std::string& target, bool pg, int batches) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  const auto& buildings = lumora::CAMPUS_BUILDINGS;
  const std::int64_t start = now_ms() + 400LL * 86400000;  // clear of the real buckets
  std::vector<RollupDelta> deltas;
  long n = 0;
  for (int b = 0; b < batches; ++b) {
    RollupDelta d;
    for (int i = 0; i < 64; ++i, ++n) {
      RunRow r;
      r.location = buildings[static_cast<std::size_t>(u(rng) * 20)];
      r.received_at = start + n * 600;
      r.score = std::round(u(rng) * 1000) / 10;
      r.score_adjusted = r.score;
      r.download = std::round(u(rng) * 30000) / 100;
      r.upload = std::round(u(rng) * 10000) / 100;
      r.latency = std::round(u(rng) * 20000) / 100;
      r.bssid = "02:00:00:00:" + std::to_string(10 + static_cast<int>(u(rng) * 80));
      r.device_wifi_standard = "Wi-Fi 6";
      add_run(d, r, +1);
    }
    deltas.push_back(std::move(d));
  }
  const auto t0 = Clock::now();
  auto c = db_open({pg, target}, {});
  if (!c) {
    std::fprintf(stderr, "%s\n", c.reason().c_str());
    return 0;
  }
  if (!pg) (void)db_script(*c, "PRAGMA synchronous=FULL");
  for (const auto& d : deltas) {
    (void)db_script(*c, pg ? "BEGIN" : "BEGIN IMMEDIATE");
    if (auto st = write_rollups(*c, d); !st) std::fprintf(stderr, "%s\n", st.reason().c_str());
    (void)db_script(*c, "ROLLBACK");
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  return us / static_cast<double>(n);
}

// A year of runs, in arrival order: buildings differ in popularity and quality, evenings are
// worse, older adapters score lower, a few access points are bad.
void fill(Store& store, long runs) {
  std::mt19937_64 rng(42);
  const auto& buildings = lumora::CAMPUS_BUILDINGS;
  const std::size_t nb = buildings.size() - buildings.size() / 10;  // the last tenth stay empty
  std::vector<double> quality(nb), weight(nb);
  std::uniform_real_distribution<double> u(0, 1);
  for (std::size_t i = 0; i < nb; ++i) {
    quality[i] = 45 + 40 * u(rng);
    weight[i] = 1.0 / static_cast<double>(i + 3);
  }
  std::discrete_distribution<std::size_t> pick(weight.begin(), weight.end());
  const char* standards[] = {"Wi-Fi 6", "Wi-Fi 5", "Wi-Fi 4", "Wi-Fi 6E"};
  std::discrete_distribution<int> pick_std({50, 30, 15, 5});
  std::normal_distribution<double> noise(0, 12);
  const std::int64_t end = now_ms(), span = 365LL * 86400000;
  std::vector<Write> batch;
  for (long i = 0; i < runs; ++i) {
    const std::size_t b = pick(rng);
    const int ap = static_cast<int>(u(rng) * 16);
    // Runs arrive in time order, as they do at the service: a time range is
    // then one stretch of the table.
    const std::int64_t at = end - span + span / runs * i + static_cast<std::int64_t>(u(rng) * 1000);
    const int hour = static_cast<int>((at / 3600000) % 24);
    const int s = pick_std(rng);
    double score = quality[b] + noise(rng) - (hour >= 18 && hour <= 22 ? 12 : 0) - (s == 2 ? 15 : 0) -
                   (ap == 0 ? 20 : 0);
    score = std::round(std::clamp(score, 0.0, 100.0) * 10) / 10;
    Measurement m;
    m.location = buildings[b];
    m.received_at_ms = at;
    m.score = score;
    m.score_adjusted = std::min(100.0, score + (s == 2 ? 15 : 3));
    m.download = std::round(score * 3 * u(rng) * 100) / 100;
    m.upload = std::round(score * u(rng) * 100) / 100;
    m.latency = std::round((200 - score * 1.8) * 100) / 100;
    m.ssid = "eduroam";
    char bssid[18];
    std::snprintf(bssid, sizeof bssid, "02:00:%02x:%02x:00:%02x", static_cast<unsigned>(b >> 8),
                  static_cast<unsigned>(b & 255), static_cast<unsigned>(ap));
    m.bssid = bssid;
    m.device_os = "Linux";
    m.device_wifi_standard = standards[s];
    // The link's figures the verdicts read, and the client at its access
    // point: a few hundred students per building, worse signal at the bad
    // access point, a deeper queue in the evening.
    m.signal_dbm = std::round(-45 - 25 * u(rng) - (ap == 0 ? 15 : 0));
    m.frequency_mhz = u(rng) < 0.3 ? 2437 : 5180;
    m.rx_rate_mbps = std::round(100 + 1100 * u(rng));
    m.download_latency_loaded = std::round((m.latency + 5 + 60 * u(rng) + (hour >= 18 ? 80 : 0)) * 100) / 100;
    m.gateway_latency = 2;
    m.gateway_latency_download_loaded = std::round((3 + 40 * u(rng)) * 10) / 10;
    m.client_tag = std::to_string(b) + "-" + std::to_string(ap) + "-" + std::to_string(static_cast<int>(u(rng) * 300));
    batch.push_back(std::move(m));
    if (i % 97 == 0) batch.push_back(Vote{bssid, buildings[b], "bench-" + std::to_string(i % 5000), at});
    if (batch.size() >= 20000) {
      if (auto st = store_commit(store, batch); !st) {
        std::fprintf(stderr, "fill: %s\n", st.reason().c_str());
        std::exit(1);
      }
      batch.clear();
    }
  }
  if (!batch.empty())
    if (auto st = store_commit(store, batch); !st) std::fprintf(stderr, "fill: %s\n", st.reason().c_str());
}

// Logs in to `d` and returns the Cookie header to send.
std::string login(Dashboard& d) {
  auto r = dashboard_handle(
      d, {"POST", "/dashboard/login", "", "application/x-www-form-urlencoded", "password=bench-password-123"},
      now_ms());
  for (const auto& [k, v] : r->headers)
    if (k == "Set-Cookie") return v.substr(0, v.find(';'));
  return {};
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_dashboard DB_PATH|POSTGRESQL_URL [RUNS] [REPEATS]\n");
    return 2;
  }
  const std::string db_target = argv[1];
  const bool pg = parse_database_address(db_target).postgresql;
  const std::string url = pg ? db_target : "sqlite:" + db_target;
  const long runs = argc > 2 ? std::stol(argv[2]) : 1000000;
  const int repeats = argc > 3 ? std::stoi(argv[3]) : 3;
  {
    const auto opening = Clock::now();
    auto opened = open_store(url);
    std::printf("store opened (and migrated, if it was older) in %.1f s\n", ms_since(opening) / 1000);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.reason().c_str());
      return 1;
    }
    const long have = count_runs(url);
    if (have != runs) {
      if (have > 0) {
        std::fprintf(stderr, "%s holds %ld runs, not %ld: remove it first\n", argv[1], have, runs);
        return 1;
      }
      std::printf("filling %s with %ld synthetic runs...\n", argv[1], runs);
      std::fflush(stdout);
      const auto t = Clock::now();
      fill(**opened, runs);
      std::printf("filled in %.1f s\n", ms_since(t) / 1000);
    }
  }
  std::printf("database size: %s\n", database_size(db_target, pg).c_str());
  std::printf("keeping the buckets: %.1f us per run (batches of 64 runs, rolled back)\n",
              rollup_cost_us(db_target, pg, 200));
  auto st = open_stats(url);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.reason().c_str());
    return 1;
  }
  StatsDb& db = **st;
  auto exact_stats = lumora::test::open_exact_stats(url);
  if (!exact_stats) {
    std::fprintf(stderr, "%s\n", exact_stats.reason().c_str());
    return 1;
  }
  lumora::test::ExactStats& reference = *exact_stats;
  const std::string busiest = lumora::CAMPUS_BUILDINGS[0];
  std::string busiest_query = busiest;  // as a form value: blanks become +
  for (auto& ch : busiest_query)
    if (ch == ' ') ch = '+';

  const std::string pw =
      pg ? (std::filesystem::temp_directory_path() / "lumora-bench-dashboard.password").string()
         : db_target + ".password";
  std::ofstream(pw) << hash_password("bench-password-123", MIN_PASSWORD_ITERATIONS).value() << "\n";
  auto dash = open_dashboard(url, pw, {});
  if (!dash) {
    std::fprintf(stderr, "%s\n", dash.reason().c_str());
    return 1;
  }
  Dashboard& d = **dash;
  const std::string cookie = login(d);

  std::printf(
      "\n%ld runs; times in ms: fresh = computed from the kept statistics (best and worst of %d),\n"
      "exact = computed from the runs, cached = through the dashboard with its result cache warm;\n"
      "score.gap = largest difference of a score figure from the exact one, other.gap = largest\n"
      "relative difference of a download, upload or latency figure\n\n",
      runs, repeats);
  std::printf("%-10s %-5s %10s %10s %10s %8s %10s %10s %8s\n", "endpoint", "range", "fresh.best",
              "fresh.worst", "exact", "cached", "score.gap", "other.gap", "KiB");
  const std::string ranges = std::string(",") + (std::getenv("LUMORA_BENCH_RANGES") ? std::getenv("LUMORA_BENCH_RANGES") : "24h,7d,30d,all") + ",";
  for (const char* range : {"24h", "7d", "30d", "all"}) {
    if (ranges.find("," + std::string(range) + ",") == std::string::npos) continue;
    const std::int64_t len = *range_length_ms(range);
    const StatsQuery q{len ? now_ms() - len : 0, 60};
    struct Ep {
      const char* name;
      std::function<StatsResult(const StatsQuery&)> run, exact;
      std::string target;
    };
    std::vector<Ep> eps = {
        {"buildings", [&](const StatsQuery& x) { return stats_buildings(db, x); },
         [&](const StatsQuery& x) { return lumora::test::exact_buildings(reference, x); },
         "/dashboard/api/buildings?range=" + std::string(range) + "&tz=60"},
        {"building", [&](const StatsQuery& x) { return stats_building(db, busiest, x); },
         [&](const StatsQuery& x) { return lumora::test::exact_building(reference, busiest, x); },
         "/dashboard/api/building?range=" + std::string(range) + "&tz=60&name=" + busiest_query},
        {"campus", [&](const StatsQuery& x) { return stats_campus(db, x); },
         [&](const StatsQuery& x) { return lumora::test::exact_campus(reference, x); },
         "/dashboard/api/campus?range=" + std::string(range) + "&tz=60"},
        {"diagnosis", [&](const StatsQuery& x) { return stats_diagnosis(db, x); },
         runs <= 1000000 ? std::function<StatsResult(const StatsQuery&)>(
                               [&](const StatsQuery& x) { return lumora::test::exact_diagnosis(reference, x); })
                         : nullptr,
         "/dashboard/api/diagnosis?range=" + std::string(range) + "&tz=60"},
    };
    if (const char* only = std::getenv("LUMORA_BENCH_VIEWS")) {
      const std::string views = std::string(",") + only + ",";
      std::erase_if(eps, [&](const Ep& e) { return views.find("," + std::string(e.name) + ",") == std::string::npos; });
    }
    for (const auto& ep : eps) {
      std::vector<double> t;
      std::size_t bytes = 0;
      nlohmann::json kept_body;
      for (int i = 0; i < repeats; ++i) {
        const auto t0 = Clock::now();
        auto r = ep.run(q);
        t.push_back(ms_since(t0));
        if (!r) {
          std::fprintf(stderr, "%s: %s\n", ep.name, r.reason().c_str());
          return 1;
        }
        bytes = r->dump().size();
        kept_body = r.value();
      }
      Gap gap;
      double exact_ms = -1;
      if (ep.exact) {
        const auto e0 = Clock::now();
        auto exact = ep.exact(q);
        exact_ms = ms_since(e0);
        if (!exact) {
          std::fprintf(stderr, "%s (exact): %s\n", ep.name, exact.reason().c_str());
          return 1;
        }
        compare(kept_body, exact.value(), "", ep.name, gap);
      }
      const std::string& target = ep.target;
      dashboard_handle(d, {"GET", target, cookie, "", ""}, now_ms());
      const auto t0 = Clock::now();
      auto cached = dashboard_handle(d, {"GET", target, cookie, "", ""}, now_ms());
      const double c = ms_since(t0);
      if (!cached || cached->status != 200) {
        std::fprintf(stderr, "%s: dashboard answered %d\n", ep.name, cached ? cached->status : 0);
        return 1;
      }
      std::printf("%-10s %-5s %10.1f %10.1f %10.1f %8.2f %10.2g %9.3f%% %8.1f%s\n", ep.name, range,
                  *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()), exact_ms, c,
                  gap.score, gap.other * 100, static_cast<double>(bytes) / 1024,
                  gap.same_shape ? "" : ("  DIFFERENT: " + gap.first_mismatch).c_str());
      std::fflush(stdout);
    }
  }

  // What every request now pays before a view is reused: reading the
  // store's version (one indexed lookup per table), then the reuse itself.
  {
    const int n = 200;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) (void)stats_version(db);
    std::printf("\nstore version check: %.3f ms a request (mean of %d)\n", ms_since(t0) / n, n);
  }
  return 0;
}
