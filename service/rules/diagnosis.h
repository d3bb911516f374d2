// The verdict on each access point, from the figures of its runs over a
// range: which cause limits its clients, the evidence in one sentence with
// its figures, and the fix. Pure: the figures come from the kept statistics
// (store/rollup.h counts each run's part of them with run_shows below).
//
// A verdict is given only with at least MIN_RUNS runs from MIN_CLIENTS
// distinct clients; with less it is insufficient_data. An access point's
// causes are those whose condition holds, each with the share of its runs
// that show it; its primary cause is the one with the largest share (ties
// in AP_CAUSES' order), where uplink, when it holds, comes before
// congestion.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link_verdict.h"
#include "run_members.h"

namespace lumora::service {

// The causes, in the order ties are broken; then healthy and
// insufficient_data, which no run shows.
enum class ApCause {
  Coverage,
  Uplink,
  Congestion,
  Bufferbloat,
  Interference,
  OldAdapters,
  Healthy,
  InsufficientData
};
inline constexpr std::size_t AP_SHOWN_CAUSES = 6;  // Coverage .. OldAdapters
inline constexpr std::size_t AP_CAUSE_COUNT = 8;

// "coverage", "uplink", "congestion", "bufferbloat", "interference",
// "old_adapters", "healthy", "insufficient_data".
std::string_view ap_cause_code(ApCause c);
std::optional<ApCause> ap_cause_from_code(std::string_view code);

// The thresholds of the verdicts, each a starting value from the anchors
// named beside it.
struct DiagnosisThresholds {
  // Evidence: Cisco's coverage-hole rule asks for three failed clients, so
  // one sticky laptop condemns no access point.
  std::int64_t min_runs = 10;
  std::int64_t min_clients = 3;
  // Coverage: Mist's default threshold for the median, and a quarter of the
  // runs under -75 dBm (a tail of users at the cell's edge).
  double coverage_median_below_dbm = -72;
  double weak_run_below_dbm = -75;
  double weak_runs_over_share = 0.25;
  // Good signal: -67 dBm, the usual design target for data and voice.
  double good_signal_dbm = -67;
  // The download under this share of what the PHY rate carries: airtime or
  // a wire beyond the radio, not the link rate, is the limit.
  double slow_for_phy_share = 0.30;
  // Congestion: a latency rise under load (the larger direction over idle)
  // of this or more, as the per-run rule reads a queue.
  double congestion_rise_ms = 50;
  // Bufferbloat: a deep queue rises further; the gateway's rise at least
  // this where measured (the queue is at the access point, before it).
  double bufferbloat_rise_ms = 100;
  double bufferbloat_gateway_rise_ms = 50;
  // Uplink: this share of the building's access points with enough evidence
  // slow for their PHY rates (three in five), at least this many of them,
  // while the gateway's rise stays under uplink_gateway_steady_ms.
  double uplink_peer_share = 0.6;
  std::int64_t uplink_min_peers = 2;
  double uplink_gateway_steady_ms = 20;
  // Interference: a third of the runs lossy (loss of 5 % or more or jitter
  // of 8 ms or more, common/link_verdict.h), a quarter when most runs are on
  // 2.4 GHz (its crowded channels add weight), with the rise under
  // congestion_rise_ms and retries of this or more where known.
  double lossy_share = 1.0 / 3;
  double lossy_share_on_2_4 = 0.25;
  double on_2_4_share = 0.5;
  double interference_retries_percent = 20;
  // Old adapters: this share or more of the runs on 5/6 GHz from 802.11n
  // adapters or PHY-capped (common/link_verdict.h's per-run condition).
  // Half, tuned to 0.55 on the simulator: fewer healthy access points
  // blamed on thin evidence, for little of the verdicts' accuracy.
  double old_adapter_share = 0.55;
  // worst_hours: hours with at least this many runs with a rise, at most
  // worst_hours_limit of them.
  std::int64_t hour_min_runs = 3;
  std::size_t worst_hours_limit = 3;
};
inline constexpr DiagnosisThresholds DIAGNOSIS = {};

// One stored run's figures as the per-run rule reads them (its percentage
// on its tool's scale by its device_os).
LinkRunFigures link_figures_of(const RunRecord& run);

// The causes run `f` shows (bit i: AP_CAUSES' i-th), each by the per-run
// rule's figures: coverage and interference as link_verdict classifies the
// run; congestion, bufferbloat and uplink by its signal, its download
// against its rx PHY rate and its rises; old_adapters by link_old_adapter.
unsigned run_shows(const LinkRunFigures& f);
// A run's latency rise as kept: the larger direction's, never below 0.
std::optional<double> kept_rise(std::optional<double> rise);

// One hour of the viewer's day.
struct HourFigures {
  int hour = 0;
  std::int64_t runs = 0;
  std::optional<double> median_score, median_rise;
  std::int64_t rise_runs = 0;  // runs with a rise
};

// What the verdict reads of one access point over the range.
struct ApFigures {
  std::string bssid, building;
  std::int64_t runs = 0, clients = 0;
  std::optional<double> median_signal_dbm;  // the per-run rule's dBm
  std::optional<double> weak_share;         // of runs with a signal, under weak_run_below_dbm
  std::optional<double> median_download, median_rx_rate_mbps;
  std::optional<double> median_rise, median_gateway_rise;  // ms, kept_rise
  std::optional<double> lossy_share;                       // of all runs
  std::optional<double> median_retries_percent;
  std::optional<double> on_2_4_share;                 // of runs with a band
  // Runs on 5 or 6 GHz: old_adapters' share is read over these, as a run
  // on 2.4 GHz (where every laptop links slowly) or naming no band (an
  // older console program's) cannot tell its adapter's link.
  std::int64_t fast_band_runs = 0;
  std::array<std::int64_t, AP_SHOWN_CAUSES> shows{};  // runs showing each cause
  std::vector<HourFigures> hours;                     // hours with runs, in order
};

struct CauseShare {
  ApCause cause;
  double share;  // 0..1, to two decimals
};
struct ApVerdict {
  std::string bssid, building;
  ApCause cause = ApCause::InsufficientData;
  std::vector<CauseShare> causes;  // primary first, then by share
  std::int64_t runs = 0, clients = 0;
  std::string evidence, fix;
  std::vector<int> worst_hours;  // ascending
  std::int64_t affected = 0;     // runs showing the primary cause
};
struct BuildingVerdict {
  std::string name;
  ApCause cause = ApCause::InsufficientData;  // uplink, healthy or insufficient_data
};
struct Diagnosis {
  std::vector<ApVerdict> access_points;    // in the order to fix them
  std::vector<BuildingVerdict> buildings;  // by name
};

// The verdicts over every access point (their buildings form the peer sets
// of uplink). Order: most affected runs first, then more runs, then BSSID;
// healthy, then insufficient_data, last.
Diagnosis diagnose(const std::vector<ApFigures>& aps, const DiagnosisThresholds& t = DIAGNOSIS);

// The fix text of a cause.
std::string_view cause_fix(ApCause c);

// Up to t.worst_hours_limit hours with the highest median rise among hours
// with at least t.hour_min_runs runs with a rise, ascending.
std::vector<int> worst_hours(const std::vector<HourFigures>& hours, const DiagnosisThresholds& t = DIAGNOSIS);

}  // namespace lumora::service
