// The service's figures for a Prometheus scrape: counters that the request
// paths add to as they answer, and gauges read at scrape time, rendered in
// the text exposition format (version 0.0.4). Every name starts "lumora_".
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/disk_floor.h"
#include "store/write_queue.h"

namespace lumora::service {

struct Metrics;
using MetricsPtr = std::shared_ptr<Metrics>;
MetricsPtr make_metrics();

// The listener a request arrived on (the "listener" label).
enum class MetricsListener { collector, ndt7 };

// The "route" label of a request target: one of a fixed set, "other" for
// anything else. No BSSID, query string or client text ever becomes a
// label, so a scrape stays small whatever clients send.
std::string_view collector_route(std::string_view target);
std::string_view ndt7_route(std::string_view target);

// Every function below does nothing when `m` is null (metrics off).

// One answered request: its status and the time from its first header byte
// read to its reply handed to the socket. Status 0: no request was read
// (the connection broke off, or its bytes were not HTTP).
void count_request(Metrics* m, MetricsListener l, std::string_view route, int status, double seconds);
void count_login_failure(Metrics* m);
// An ndt7 test refused: "busy" (every slot taken, or one already running
// from the address) or "rate" (too many starts from the address).
void count_ndt7_refused(Metrics* m, std::string_view reason);
// A read of the database that failed (a lookup answered 503).
void count_read_error(Metrics* m);
// A proxy's sign-in header from a peer that is not a trusted proxy.
void count_untrusted_user_header(Metrics* m);

// One listed building's runs and median score over a range ("24h", "30d").
struct BuildingFigure {
  std::string building, range;
  std::int64_t runs = 0;
  std::optional<double> median_score;  // none without runs
};

// How many access points had a cause as their verdict over a range ("24h").
struct AccessPointCount {
  std::string cause, range;
  std::int64_t access_points = 0;
};

// Gauges and the write queue's figures, read at scrape time; an empty
// function leaves its figures out.
struct MetricsGauges {
  std::function<std::size_t()> collector_connections, ndt7_connections, ndt7_tests_running;
  std::function<WriteQueueStats()> write_queue;
  std::function<std::optional<DiskSpace>()> disk;  // the database's volume
  std::function<std::vector<BuildingFigure>()> buildings;
  std::function<std::vector<AccessPointCount>()> access_points;
};

struct StatsDb;
// The campus's listed buildings over the last 24 hours and 30 days, read
// from the kept statistics at most once per `every`, never on a scrape's
// path: the first read starts at once on a thread of its own (a scrape
// waits only for that one), and a scrape that finds the figures older than
// `every` gets them as they are and has them read again for the next (so
// scraping every few seconds costs nothing). `stats` is shared with the
// returned function, which waits for a read under way when destroyed.
std::function<std::vector<BuildingFigure>()> cached_building_figures(std::shared_ptr<StatsDb> stats,
                                                                     std::chrono::seconds every);

// The access points by their verdict's cause over the last 24 hours (every
// cause, 0 where none has it), computed at most once per `every` as
// cached_building_figures reads its figures.
std::function<std::vector<AccessPointCount>()> cached_access_point_counts(std::shared_ptr<StatsDb> stats,
                                                                          std::chrono::seconds every);

// The whole scrape: "# HELP" and "# TYPE" before every family, families in a
// fixed order, label sets sorted.
std::string render_metrics(const Metrics& m, const MetricsGauges& g);

// The Content-Type of a scrape.
inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace lumora::service
