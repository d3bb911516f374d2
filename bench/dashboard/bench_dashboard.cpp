// Fills a SQLite collection with synthetic runs (a million by default) and
// times each dashboard statistic for each time range, computed afresh by the
// database, then answered through the dashboard with its result cache warm.
//
//   bench_dashboard DB_PATH|POSTGRESQL_URL [RUNS] [REPEATS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "buildings_data.h"
#include "dashboard.h"
#include "sql_db.h"
#include "stats.h"
#include "store.h"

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
  if (!std::holds_alternative<StatsDbPtr>(st)) return -1;
  auto r = stats_campus(*std::get<StatsDbPtr>(st), {0, 0}, 1000000000);
  return r.error.empty() ? r.body["summary"]["runs"].get<long>() : -1;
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
    batch.push_back(std::move(m));
    if (i % 97 == 0) batch.push_back(Vote{bssid, buildings[b], "bench-" + std::to_string(i % 5000), at});
    if (batch.size() >= 20000) {
      if (auto err = store_commit(store, batch); !err.empty()) {
        std::fprintf(stderr, "fill: %s\n", err.c_str());
        std::exit(1);
      }
      batch.clear();
    }
  }
  if (!batch.empty()) store_commit(store, batch);
}

// Logs in to `d` and returns the Cookie header to send.
std::string login(Dashboard& d) {
  auto r = dashboard_handle(d, {"POST", "/dashboard/login", "", "application/x-www-form-urlencoded",
                                "password=bench-password-123"}, now_ms());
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
    auto opened = open_store(url);
    if (auto* e = std::get_if<std::string>(&opened)) {
      std::fprintf(stderr, "%s\n", e->c_str());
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
      fill(*std::get<StorePtr>(opened), runs);
      std::printf("filled in %.1f s\n", ms_since(t) / 1000);
    }
  }
  auto st = open_stats(url);
  if (auto* e = std::get_if<std::string>(&st)) {
    std::fprintf(stderr, "%s\n", e->c_str());
    return 1;
  }
  StatsDb& db = *std::get<StatsDbPtr>(st);
  const std::string busiest = lumora::CAMPUS_BUILDINGS[0];
  std::string busiest_query = busiest;  // as a form value: blanks become +
  for (auto& ch : busiest_query)
    if (ch == ' ') ch = '+';

  const std::string pw = pg ? (std::filesystem::temp_directory_path() / "lumora-bench-dashboard.password").string() : db_target + ".password";
  std::ofstream(pw) << hash_password("bench-password-123", MIN_PASSWORD_ITERATIONS) << "\n";
  auto dash = open_dashboard(url, pw, {});
  if (auto* e = std::get_if<std::string>(&dash)) {
    std::fprintf(stderr, "%s\n", e->c_str());
    return 1;
  }
  Dashboard& d = *std::get<DashboardPtr>(dash);
  const std::string cookie = login(d);

  std::printf("\n%ld runs; times in ms: fresh = computed by the database (best and worst of %d),\n"
              "cached = through the dashboard with its result cache warm\n\n", runs, repeats);
  std::printf("%-10s %-5s %10s %10s %10s %10s\n", "endpoint", "range", "fresh.best", "fresh.worst",
              "cached", "KiB");
  for (const char* range : {"24h", "7d", "30d", "all"}) {
    const std::int64_t len = *range_length_ms(range);
    const StatsQuery q{len ? now_ms() - len : 0, 60};
    struct Ep {
      const char* name;
      std::function<StatsResult()> run;
      std::string target;
    };
    const std::vector<Ep> eps = {
        {"buildings", [&] { return stats_buildings(db, q); }, "/dashboard/api/buildings?range=" + std::string(range) + "&tz=60"},
        {"building", [&] { return stats_building(db, busiest, q); },
         "/dashboard/api/building?range=" + std::string(range) + "&tz=60&name=" + busiest_query},
        {"campus", [&] { return stats_campus(db, q); }, "/dashboard/api/campus?range=" + std::string(range) + "&tz=60"},
    };
    for (const auto& ep : eps) {
      std::vector<double> t;
      std::size_t bytes = 0;
      for (int i = 0; i < repeats; ++i) {
        const auto t0 = Clock::now();
        auto r = ep.run();
        t.push_back(ms_since(t0));
        if (!r.error.empty()) {
          std::fprintf(stderr, "%s: %s\n", ep.name, r.error.c_str());
          return 1;
        }
        bytes = r.body.dump().size();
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
      std::printf("%-10s %-5s %10.1f %10.1f %10.2f %10.1f\n", ep.name, range,
                  *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()), c,
                  static_cast<double>(bytes) / 1024);
      std::fflush(stdout);
    }
  }

  // The service's dashboard keeps every view computed: the first request for
  // each, which nobody made before, once the dashboard's first pass is done.
  DashboardOptions kept;
  kept.keep_warm_tz = 60;
  auto warm = open_dashboard(url, pw, kept);
  if (auto* e = std::get_if<std::string>(&warm)) {
    std::fprintf(stderr, "%s\n", e->c_str());
    return 1;
  }
  Dashboard& w = *std::get<DashboardPtr>(warm);
  const auto opened = Clock::now();
  while (dashboard_warm_passes(w) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("\nfirst request to a dashboard that keeps every view computed, after its first pass "
              "(%.1f s)\n", ms_since(opened) / 1000);
  const std::string wcookie = login(w);
  std::printf("%-10s %-5s %10s %s\n", "endpoint", "range", "ms", "answer");
  for (const char* range : {"24h", "7d", "30d", "all"}) {
    for (const char* ep : {"buildings", "building", "campus"}) {
      std::string target = std::string("/dashboard/api/") + ep + "?range=" + range + "&tz=60";
      if (std::string(ep) == "building") target += "&name=" + busiest_query;
      const std::int64_t asked = now_ms();
      const auto t0 = Clock::now();
      auto r = dashboard_handle(w, {"GET", target, wcookie, "", ""}, asked);
      const double ms = ms_since(t0);
      if (!r || r->status != 200) {
        std::fprintf(stderr, "%s: dashboard answered %d\n", ep, r ? r->status : 0);
        return 1;
      }
      const auto generated = nlohmann::json::parse(r->body)["generated_at"].get<std::int64_t>();
      std::printf("%-10s %-5s %10.2f %s\n", ep, range, ms,
                  generated < asked ? "kept" : "computed on request");
    }
  }
  return 0;
}
