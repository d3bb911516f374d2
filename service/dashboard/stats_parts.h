// Internal to the dashboard's statistics: the connections (stats.cpp) the
// views read the kept statistics over (stats_kept.cpp), and the pieces of
// their rows (stats_rows.cpp, stats_loaded.cpp), which the tests' exact
// reference builds its rows from too.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

#include "result.h"
#include "dashboard/stats.h"
#include "rules/diagnosis.h"
#include "run_members.h"

namespace lumora::service {

struct DbConn;

// A pooled connection inside one read transaction.
struct StatsSnapshot {
  DbConn* db = nullptr;
};
// Runs `fn` on a pooled connection in one read snapshot of the database.
Status with_snapshot(StatsDb& db, const std::function<Status(const StatsSnapshot&)>& fn);

// The figures a view shows (members whose `shown` has `view`): each one's
// median as "figure" (its most common value where it aggregates so; a band
// by its name in WIFI_BANDS, from its place there), and its rise over the
// idle latency as "rise" where it has one, from `median` of the member and
// the idle median.
nlohmann::json shown_figures(const std::function<std::optional<double>(const RunMember&)>& median,
                             std::optional<double> idle, unsigned view);
// The figures of latency under load and the signal (those of the campus
// list of access points, SHOW_WORST_LOADED, but the link's figures), from
// the medians of those members (latency under load downloading and
// uploading, the signal) and of the idle latency.
nlohmann::json loaded_latency_figures(std::optional<double> down_loaded, std::optional<double> up_loaded,
                                      std::optional<double> idle, std::optional<double> signal);

// An access point's figures under load, for the campus list of the worst.
struct LoadedAp {
  std::string bssid, location;
  std::int64_t runs = 0;   // runs that measured latency under load
  nlohmann::json figures;  // loaded_latency_figures
  nlohmann::json registry_building;
};
// How many access points the campus view names for their increase.
inline constexpr std::size_t WORST_LOADED_LIMIT = 5;
// The WORST_LOADED_LIMIT access points whose latency rises most under load
// (the larger of the download and upload increase; then more runs first,
// then by BSSID), as [{"bssid","location","runs", figures...,
// "registry_building"}]. Access points without an increase are left out.
nlohmann::json worst_loaded_list(std::vector<LoadedAp> aps);

// Every access point with runs in the range of `q`, with the figures its
// verdict reads (rules/diagnosis.h), in BSSID order; appended to `out`.
// With `location`, only its runs there. With `hour_scores` false the
// hours' scores are not read: each hour then has its runs with a rise
// alone (as runs, rise_runs and median_rise), which is all worst_hours
// reads.
Status read_ap_figures(const StatsSnapshot& s, const StatsQuery& q, std::vector<ApFigures>& out,
                       const std::string* location = nullptr, bool hour_scores = true);

// The figures of `a` as the tests compare them: {"bssid","building","runs",
// "clients","median_signal_dbm","weak_share","median_download",
// "median_rx_rate_mbps","median_latency_rise","median_gateway_latency_rise",
// "lossy_share","median_retries_percent","on_2_4_share","shows":{cause: n},
// "hours":[{"hour","runs","median_score","median_latency_rise",
// "rise_runs"}]}.
nlohmann::json ap_figures_json(const ApFigures& a);

// The diagnosis view's body from the verdicts (see stats.h).
nlohmann::json diagnosis_json(const Diagnosis& d);
// The access point view's body: its verdict as a row of the diagnosis view
// and its hours; null when `bssid` has no runs in the range.
nlohmann::json access_point_json(const Diagnosis& d, const std::vector<ApFigures>& aps,
                                 const std::string& bssid);

// A building's row in the table when it has no runs: 0 runs, every figure
// null, no standards.
nlohmann::json empty_summary_row(const std::string& name, bool listed);

// Each score figure the page colours gets "<name>_grade" beside it.
void add_grade_letters(nlohmann::json& j);
bool is_campus_building(const std::string& name);

}  // namespace lumora::service
