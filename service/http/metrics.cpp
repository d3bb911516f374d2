#include "http/metrics.h"

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "contract.h"
#include "run_members.h"
#include "dashboard/stats.h"
#include "base/log_escape.h"
#include "rules/diagnosis.h"
#include "base/wall_clock.h"

namespace lumora::service {

// Upper bounds (seconds) of the request-time histogram's buckets; +Inf last.
constexpr std::array<double, 13> TIME_BOUNDS = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                0.25,  0.5,    1,     2.5,  5,     10};

struct TimeHistogram {
  std::array<std::uint64_t, TIME_BOUNDS.size()> below{};  // non-cumulative per bucket
  std::uint64_t count = 0;
  double sum = 0;
};

struct Metrics {
  std::mutex m;
  // (listener, route, status) -> requests
  std::map<std::tuple<std::string, std::string, int>, std::uint64_t> requests;
  // (listener, route) -> request time
  std::map<std::pair<std::string, std::string>, TimeHistogram> times;
  std::map<std::string, std::uint64_t> ndt7_refused;  // reason -> tests
  std::atomic<std::uint64_t> login_failures{0}, read_errors{0}, untrusted_user_headers{0};
};

MetricsPtr make_metrics() { return std::make_shared<Metrics>(); }

namespace {

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

const char* listener_name(MetricsListener l) {
  return l == MetricsListener::collector ? "collector" : "ndt7";
}

// A figure as Prometheus reads it: integers without a fraction, others with
// enough digits to read back the same double.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[40];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  // The shortest form that reads back as the same double (0.005, not
  // 0.0050000000000000001).
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, const std::string& name, const std::string& labels, double v) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += ' ';
  out += number(v);
  out += '\n';
}

// Label values here come from fixed tables only; quoting is still done
// properly so that a new value can never break the format.
std::string label(const char* key, std::string_view value) {
  std::string out = std::string(key) + "=\"";
  for (char ch : value) {
    if (ch == '\\' || ch == '"') out += '\\';
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    out += ch;
  }
  return out + "\"";
}

}  // namespace

std::string_view collector_route(std::string_view target) {
  static constexpr std::array<std::string_view, 13> EXACT = {UPLOAD_PATH,
                                                             VOTE_PATH,
                                                             "/healthz",
                                                             "/dashboard",
                                                             "/dashboard/",
                                                             "/dashboard/login",
                                                             "/dashboard/logout",
                                                             "/dashboard/api/campus",
                                                             "/dashboard/api/buildings",
                                                             "/dashboard/api/building",
                                                             "/dashboard/api/me",
                                                             "/dashboard/api/diagnosis",
                                                             "/dashboard/api/access_point"};
  const std::string_view path = path_of(target);
  for (std::string_view e : EXACT)
    if (path == e) return e;
  // A lookup's route is its path without the BSSID and the slash before it.
  static constexpr std::string_view LOOKUP = LOOKUP_PATH;
  if (starts_with(path, LOOKUP)) return LOOKUP.substr(0, LOOKUP.size() - 1);
  if (starts_with(path, "/dashboard/static/")) return "/dashboard/static";
  if (starts_with(path, "/dashboard/api/")) return "/dashboard/api/other";
  return "other";
}

std::string_view ndt7_route(std::string_view target) {
  static constexpr std::array<std::string_view, 3> EXACT = {"/ndt/v7/download", "/ndt/v7/upload",
                                                            "/v2/nearest/ndt/ndt7"};
  const std::string_view path = path_of(target);
  for (std::string_view e : EXACT)
    if (path == e) return e;
  return "other";
}

void count_request(Metrics* m, MetricsListener l, std::string_view route, int status, double seconds) {
  if (!m) return;
  if (!(seconds >= 0)) seconds = 0;
  std::size_t bucket = 0;
  while (bucket < TIME_BOUNDS.size() && seconds > TIME_BOUNDS[bucket]) ++bucket;
  std::lock_guard lock(m->m);
  ++m->requests[{listener_name(l), std::string(route), status}];
  TimeHistogram& h = m->times[{listener_name(l), std::string(route)}];
  if (bucket < TIME_BOUNDS.size()) ++h.below[bucket];
  ++h.count;
  h.sum += seconds;
}

void count_login_failure(Metrics* m) {
  if (m) ++m->login_failures;
}

void count_ndt7_refused(Metrics* m, std::string_view reason) {
  if (!m) return;
  std::lock_guard lock(m->m);
  ++m->ndt7_refused[std::string(reason)];
}

void count_read_error(Metrics* m) {
  if (m) ++m->read_errors;
}

void count_untrusted_user_header(Metrics* m) {
  if (m) ++m->untrusted_user_headers;
}

std::string render_metrics(const Metrics& cm, const MetricsGauges& g) {
  auto& m = const_cast<Metrics&>(cm);  // only its mutex is taken
  std::string out;
  out.reserve(8192);
  {
    std::lock_guard lock(m.m);
    family(out, "lumora_requests_total", "counter",
           "Requests answered, by listener, route and status (0: no request was read).");
    for (const auto& [key, n] : m.requests) {
      const auto& [listener, route, status] = key;
      sample(out, "lumora_requests_total",
             label("listener", listener) + "," + label("route", route) + "," +
                 label("status", std::to_string(status)),
             static_cast<double>(n));
    }
    family(out, "lumora_request_duration_seconds", "histogram",
           "Time from a request's first bytes read to its reply handed to the socket.");
    for (const auto& [key, h] : m.times) {
      const std::string base = label("listener", key.first) + "," + label("route", key.second);
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < TIME_BOUNDS.size(); ++i) {
        cumulative += h.below[i];
        sample(out, "lumora_request_duration_seconds_bucket",
               base + "," + label("le", number(TIME_BOUNDS[i])), static_cast<double>(cumulative));
      }
      sample(out, "lumora_request_duration_seconds_bucket", base + "," + label("le", "+Inf"),
             static_cast<double>(h.count));
      sample(out, "lumora_request_duration_seconds_sum", base, h.sum);
      sample(out, "lumora_request_duration_seconds_count", base, static_cast<double>(h.count));
    }
    family(out, "lumora_ndt7_tests_refused_total", "counter",
           "ndt7 tests refused: busy (every slot taken or one running from the address) or rate "
           "(too many starts from the address).");
    for (const char* reason : {"busy", "rate"}) {
      const auto it = m.ndt7_refused.find(reason);
      sample(out, "lumora_ndt7_tests_refused_total", label("reason", reason),
             it == m.ndt7_refused.end() ? 0.0 : static_cast<double>(it->second));
    }
  }
  family(out, "lumora_dashboard_login_failures_total", "counter",
         "Dashboard logins refused for a wrong password.");
  sample(out, "lumora_dashboard_login_failures_total", "", static_cast<double>(m.login_failures.load()));
  family(out, "lumora_dashboard_untrusted_user_headers_total", "counter",
         "Requests carrying the proxy's sign-in header from a peer that is not a trusted proxy "
         "(the header was ignored).");
  sample(out, "lumora_dashboard_untrusted_user_headers_total", "",
         static_cast<double>(m.untrusted_user_headers.load()));

  if (g.write_queue) {
    const WriteQueueStats s = g.write_queue();
    family(out, "lumora_write_queue_depth", "gauge", "Writes waiting for the writer.");
    sample(out, "lumora_write_queue_depth", "", static_cast<double>(s.queued));
    family(out, "lumora_write_queue_rejected_total", "counter",
           "Writes refused because the queue was full or stopping (answered 503).");
    sample(out, "lumora_write_queue_rejected_total", "", static_cast<double>(s.rejected));
    family(out, "lumora_writes_total", "counter", "Writes (runs and votes) taken into a batch.");
    sample(out, "lumora_writes_total", "", static_cast<double>(s.writes));
    family(out, "lumora_write_batch_commit_seconds", "summary",
           "Time to commit one batch of writes (durable on return).");
    sample(out, "lumora_write_batch_commit_seconds_sum", "", s.commit_seconds);
    sample(out, "lumora_write_batch_commit_seconds_count", "", static_cast<double>(s.commits));
    family(out, "lumora_write_batch_last_commit_seconds", "gauge", "Time the last batch took to commit.");
    sample(out, "lumora_write_batch_last_commit_seconds", "", s.last_commit_seconds);
    family(out, "lumora_database_errors_total", "counter",
           "Failed database work: batches not committed, housekeeping rounds failed, reads failed.");
    sample(out, "lumora_database_errors_total", label("operation", "commit"),
           static_cast<double>(s.failed_commits));
    sample(out, "lumora_database_errors_total", label("operation", "prune"),
           static_cast<double>(s.failed_prunes));
    sample(out, "lumora_database_errors_total", label("operation", "read"),
           static_cast<double>(m.read_errors.load()));
    family(out, "lumora_pruned_rows_total", "counter", "Expired rows deleted by housekeeping.");
    sample(out, "lumora_pruned_rows_total", "", static_cast<double>(s.pruned));
  }

  family(out, "lumora_open_connections", "gauge", "Connections held open, by listener.");
  if (g.collector_connections)
    sample(out, "lumora_open_connections", label("listener", "collector"),
           static_cast<double>(g.collector_connections()));
  if (g.ndt7_connections)
    sample(out, "lumora_open_connections", label("listener", "ndt7"),
           static_cast<double>(g.ndt7_connections()));
  if (g.ndt7_tests_running) {
    family(out, "lumora_ndt7_tests_running", "gauge", "ndt7 tests running now.");
    sample(out, "lumora_ndt7_tests_running", "", static_cast<double>(g.ndt7_tests_running()));
  }
  if (g.buildings) {
    const std::vector<BuildingFigure> figures = g.buildings();
    family(out, "lumora_building_runs", "gauge", "Runs stored from a listed building over the range.");
    for (const auto& f : figures)
      sample(out, "lumora_building_runs", label("building", f.building) + "," + label("range", f.range),
             static_cast<double>(f.runs));
    family(out, "lumora_building_median_score", "gauge",
           "Median score (0-100) of a listed building's runs over the range; absent without runs.");
    for (const auto& f : figures)
      if (f.median_score)
        sample(out, "lumora_building_median_score",
               label("building", f.building) + "," + label("range", f.range), *f.median_score);
  }
  if (g.access_points) {
    family(
        out, "lumora_access_points", "gauge",
        "Access points whose verdict over the range is the cause (healthy, insufficient_data or a fault).");
    for (const auto& c : g.access_points())
      sample(out, "lumora_access_points", label("cause", c.cause) + "," + label("range", c.range),
             static_cast<double>(c.access_points));
  }
  if (g.disk) {
    if (const auto d = g.disk()) {
      family(out, "lumora_database_volume_free_bytes", "gauge",
             "Space this process may still use on the database's volume.");
      sample(out, "lumora_database_volume_free_bytes", "", static_cast<double>(d->free_bytes));
      family(out, "lumora_database_volume_size_bytes", "gauge", "Size of the database's volume.");
      sample(out, "lumora_database_volume_size_bytes", "", static_cast<double>(d->total_bytes));
    }
  }
  return out;
}

namespace {

// Figures read from the kept statistics off the scrape's path: the first
// read starts at once, on a thread of its own, and a scrape waits only for
// that one; after it a scrape gets the last figures at once, and one that
// finds them older than `every` has them read again on a thread for the
// scrapes after it (one read at a time). A failed read keeps the figures
// before it and is tried again after `every`.
template <class T>
std::function<T()> read_in_background(std::function<std::optional<T>()> read, std::chrono::seconds every) {
  struct Cache {
    std::mutex m;  // guards everything below
    std::condition_variable first_done;
    bool tried = false, busy = false;
    std::chrono::steady_clock::time_point read_at{};
    T value{};
    std::thread worker;
    // Waits for a read under way: it uses this cache to the end.
    ~Cache() {
      if (worker.joinable()) worker.join();
    }
    void start(const std::function<std::optional<T>()>& fn) {
      busy = true;
      if (worker.joinable()) worker.join();  // the one before has finished: busy was false
      worker = std::thread([this, fn] {
        std::optional<T> got = fn();
        std::lock_guard lock(m);
        if (got) value = std::move(*got);
        read_at = std::chrono::steady_clock::now();
        tried = true;
        busy = false;
        first_done.notify_all();
      });
    }
  };
  auto cache = std::make_shared<Cache>();
  {
    std::lock_guard lock(cache->m);
    cache->start(read);
  }
  return [read, every, cache] {
    std::unique_lock lock(cache->m);
    cache->first_done.wait(lock, [&] { return cache->tried; });
    if (!cache->busy && std::chrono::steady_clock::now() - cache->read_at >= every) cache->start(read);
    return cache->value;
  };
}

}  // namespace

std::function<std::vector<BuildingFigure>()> cached_building_figures(std::shared_ptr<StatsDb> stats,
                                                                     std::chrono::seconds every) {
  auto read = [stats]() -> std::optional<std::vector<BuildingFigure>> {
    std::vector<BuildingFigure> figures;
    for (const char* range : {"24h", "30d"}) {
      const StatsResult r = stats_buildings(*stats, StatsQuery{now_ms() - *range_length_ms(range), 0});
      if (!r) {
        std::fprintf(stderr, "lumora-server: metrics: cannot read the buildings' figures: %s\n",
                     log_escaped(r.reason()).c_str());
        return std::nullopt;  // the last ones stay, read again after `every`
      }
      for (const auto& b : r->value("buildings", nlohmann::json::array())) {
        if (!b.value("listed", false)) continue;  // only the campus's own list: labels stay few
        BuildingFigure f;
        f.building = b.value("name", "");
        f.range = range;
        f.runs = b.value("runs", std::int64_t{0});
        // The score's median, under the name the table gives the views.
        static constexpr std::string_view SCORE_FIGURE = RUN_MEMBERS[run_member_index("score")].figure;
        if (const auto it = b.find(SCORE_FIGURE); it != b.end() && it->is_number())
          f.median_score = it->get<double>();
        figures.push_back(std::move(f));
      }
    }
    return figures;
  };
  return read_in_background<std::vector<BuildingFigure>>(read, every);
}

std::function<std::vector<AccessPointCount>()> cached_access_point_counts(std::shared_ptr<StatsDb> stats,
                                                                          std::chrono::seconds every) {
  auto read = [stats]() -> std::optional<std::vector<AccessPointCount>> {
    static constexpr const char* RANGE = "24h";
    const StatsResult r = stats_diagnosis(*stats, StatsQuery{now_ms() - *range_length_ms(RANGE), 0});
    if (!r) {
      std::fprintf(stderr, "lumora-server: metrics: cannot read the access points' verdicts: %s\n",
                   log_escaped(r.reason()).c_str());
      return std::nullopt;
    }
    std::map<std::string, std::int64_t> by_cause;
    for (std::size_t i = 0; i < AP_CAUSE_COUNT; ++i)
      by_cause[std::string(ap_cause_code(static_cast<ApCause>(i)))] = 0;
    for (const auto& ap : r->value("access_points", nlohmann::json::array()))
      if (const auto it = by_cause.find(ap.value("cause", "")); it != by_cause.end()) ++it->second;
    std::vector<AccessPointCount> counts;
    for (const auto& [cause, n] : by_cause) counts.push_back({cause, RANGE, n});
    return counts;
  };
  return read_in_background<std::vector<AccessPointCount>>(read, every);
}

}  // namespace lumora::service
