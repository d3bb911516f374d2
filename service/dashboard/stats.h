// Read-only statistics over the collection for the campus dashboard.
//
// Every view is read from the kept statistics (rollup.h): buckets of a
// quarter hour, a day and a month that the store's writer updates with each
// commit. A range is its whole months, the whole days at its edges, and the
// runs of its first part-day read one by one; days and hours in the viewer's
// time zone are put together from quarter hours. The cost grows with the
// buckets a view spans, not with the runs. Score percentiles are exact;
// download, upload and latency percentiles are within 0.5 % (rollup.h).
//
// Percentiles use linear interpolation between the two nearest ranks, as
// PostgreSQL's percentile_cont does: for n sorted values v[0..n-1] and
// fraction p, position p*(n-1). NULL values are ignored.
//
// Time: a query covers runs received at or after since_ms (0: all). Days,
// weekdays and hours are those of the viewer: tz_minutes east of UTC, taken
// to the nearest quarter hour (every time zone in use is a whole number of
// them).
#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.h"

namespace lumora::service {

struct StatsDb;
void close_stats(StatsDb* db);
struct StatsDbCloser {
  void operator()(StatsDb* db) const { close_stats(db); }
};
using StatsDbPtr = std::unique_ptr<StatsDb, StatsDbCloser>;

// Opens read-only connections (pooled, any thread) to the database named by
// `url`, with the same URL forms as open_store. The schema must exist.
Result<StatsDbPtr> open_stats(const std::string& url);

struct StatsQuery {
  std::int64_t since_ms = 0;  // 0: all time
  int tz_minutes = 0;         // viewer's offset east of UTC, -840..840
};

// `q` with its offset taken to the nearest quarter hour, as every view
// below reads it.
StatsQuery on_quarter_hours(StatsQuery q);

// A computed statistic (null: no such building) or the database's error.
using StatsResult = lumora::Result<nlohmann::json>;

// Named ranges of the dashboard's filter: "24h", "7d", "30d" give their
// length in ms, "all" gives 0; anything else nullopt.
std::optional<std::int64_t> range_length_ms(std::string_view name);

// In every reply below, each non-null "median_score", "p10_score" and
// "median_adjusted" has its grade letter beside it as "<name>_grade".
//
// Where a reply says "figures of VIEW": for each member of run_members.h
// whose `shown` has SHOW_VIEW, its median over the runs that carry it as
// its `figure`, and where it has a `rise`, that median less the median idle
// latency of the runs that carry any figure with a rise; each null when no
// run has it. Kept to its bins' accuracy (three significant digits: within
// 0.5 %; whole steps and tenths: exact).

// Table of buildings: every campus building in list order (runs 0 and null
// figures when none), then any other location found in the data.
//   {"buildings":[{"name","listed","runs","p10_score","poor_share",
//     "standards":[{"standard","runs"}] (most common first, at most 3),
//     "last_run", figures of BUILDINGS}]}
StatsResult stats_buildings(StatsDb& db, const StatsQuery& q);

// One building: "summary" (as a row above), "daily" [{"day","runs","p10",
// "p25","median","p75","p90"}], "heatmap" [{"dow" 0=Sunday,"hour","runs",
// "median"}], "grades" {"A+":n,...,"F":n}, "access_points" [{"bssid","runs",
// "last_run","registry_building","confirmed_at","votes":[{"building",
// "votes"}], figures of AP, "cause" (its verdict as stats_diagnosis gives
// it, over its runs in this building, with this building's access points as
// the peers)}]. body is null when the building is neither a campus building
// nor found in the data.
StatsResult stats_building(StatsDb& db, const std::string& name, const StatsQuery& q);

// Campus-wide: "summary" {"runs","poor_share","poor_share_adjusted",
// figures of CAMPUS}, "daily" [{"day","runs",
// "median_score","median_adjusted"}], "standards" [{"standard","runs",
// "median_score","median_adjusted","poor_share","poor_share_adjusted"}],
// "worst_access_points" (ten lowest median scores among access points with
// at least min_ap_runs runs) [{"bssid","location","runs","median_score",
// "registry_building"}], "worst_loaded_access_points" (at most five, the
// largest rise first, among access points with at least min_ap_runs runs
// that carry a figure with a rise) [{"bssid","location","runs" (those runs),
// figures of WORST_LOADED, "registry_building"}].
StatsResult stats_campus(StatsDb& db, const StatsQuery& q, int min_ap_runs = 3);

// The verdict on every access point with runs in the range (see
// rules/diagnosis.h), in the order to fix them, and on each building:
//   {"access_points":[{"bssid","building","cause","causes":[{"cause",
//     "share"}],"runs","clients","evidence","fix","worst_hours":[hour]}],
//    "buildings":[{"name","cause"}]}
// Hours are the viewer's (0-23).
StatsResult stats_diagnosis(StatsDb& db, const StatsQuery& q);

// One access point: its row of the diagnosis view and its hours of the
// viewer's day, "hours":[{"hour","runs","median_score","median_rise"}]
// (hours with runs); null when it has no runs in the range.
StatsResult stats_access_point(StatsDb& db, const std::string& bssid, const StatsQuery& q);

// What the verdicts read of each access point (stats_parts.h's
// ap_figures_json), in BSSID order: the tests compare it with the runs.
lumora::Result<std::vector<nlohmann::json>> stats_ap_figures(StatsDb& db, const StatsQuery& q);

// Changes whenever a measurement or a registry state is added or changed;
// lets callers reuse a computed result. Never empty; the database's error
// when it cannot be read.
Result<std::string> stats_version(StatsDb& db);

// "YYYY-MM-DD" of a day number (days since 1970-01-01).
std::string day_text(std::int64_t day);

}  // namespace lumora::service
