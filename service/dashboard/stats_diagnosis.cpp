// The diagnosis views: the verdicts on every access point over a range, and
// one access point's hours (see stats.h), from the figures the kept
// statistics give (stats_kept.cpp) and the rules in rules/diagnosis.h.
#include <algorithm>

#include "dashboard/stats.h"
#include "dashboard/stats_parts.h"

namespace lumora::service {
namespace {

using nlohmann::json;

json figure(std::optional<double> v) { return v ? json(*v) : json(nullptr); }

json verdict_json(const ApVerdict& v) {
  json causes = json::array();
  for (const CauseShare& c : v.causes)
    causes.push_back({{"cause", ap_cause_code(c.cause)}, {"share", c.share}});
  return {{"bssid", v.bssid},       {"building", v.building}, {"cause", ap_cause_code(v.cause)},
          {"causes", causes},       {"runs", v.runs},         {"clients", v.clients},
          {"evidence", v.evidence}, {"fix", v.fix},           {"worst_hours", v.worst_hours}};
}

// With `hour_scores` false, the hours only as far as worst_hours reads them.
Result<std::vector<ApFigures>> figures_in(StatsDb& db, const StatsQuery& q, bool hour_scores = true) {
  std::vector<ApFigures> aps;
  auto st =
      with_snapshot(db, [&](const StatsSnapshot& s) { return read_ap_figures(s, q, aps, nullptr, hour_scores); });
  if (!st) return st.failure();
  return aps;
}

}  // namespace

json ap_figures_json(const ApFigures& a) {
  json shows = json::object();
  for (std::size_t i = 0; i < AP_SHOWN_CAUSES; ++i)
    shows[std::string(ap_cause_code(static_cast<ApCause>(i)))] = a.shows[i];
  json hours = json::array();
  for (const HourFigures& h : a.hours)
    hours.push_back({{"hour", h.hour},
                     {"runs", h.runs},
                     {"median_score", figure(h.median_score)},
                     {"median_latency_rise", figure(h.median_rise)},
                     {"rise_runs", h.rise_runs}});
  return {{"bssid", a.bssid},
          {"building", a.building},
          {"runs", a.runs},
          {"clients", a.clients},
          {"median_signal_dbm", figure(a.median_signal_dbm)},
          {"weak_share", figure(a.weak_share)},
          {"median_download", figure(a.median_download)},
          {"median_rx_rate_mbps", figure(a.median_rx_rate_mbps)},
          {"median_latency_rise", figure(a.median_rise)},
          {"median_gateway_latency_rise", figure(a.median_gateway_rise)},
          {"lossy_share", figure(a.lossy_share)},
          {"median_retries_percent", figure(a.median_retries_percent)},
          {"on_2_4_share", figure(a.on_2_4_share)},
          {"shows", shows},
          {"hours", hours}};
}

json diagnosis_json(const Diagnosis& d) {
  json aps = json::array();
  for (const ApVerdict& v : d.access_points) aps.push_back(verdict_json(v));
  json buildings = json::array();
  for (const BuildingVerdict& b : d.buildings)
    buildings.push_back({{"name", b.name}, {"cause", ap_cause_code(b.cause)}});
  return {{"access_points", aps}, {"buildings", buildings}};
}

json access_point_json(const Diagnosis& d, const std::vector<ApFigures>& aps, const std::string& bssid) {
  const auto v = std::find_if(d.access_points.begin(), d.access_points.end(),
                              [&](const ApVerdict& x) { return x.bssid == bssid; });
  const auto a = std::find_if(aps.begin(), aps.end(), [&](const ApFigures& x) { return x.bssid == bssid; });
  if (v == d.access_points.end() || a == aps.end()) return nullptr;
  json out = verdict_json(*v);
  json hours = json::array();
  for (const HourFigures& h : a->hours)
    hours.push_back({{"hour", h.hour},
                     {"runs", h.runs},
                     {"median_score", figure(h.median_score)},
                     {"median_rise", figure(h.median_rise)}});
  out["hours"] = std::move(hours);
  return out;
}

Result<std::vector<nlohmann::json>> stats_ap_figures(StatsDb& db, const StatsQuery& q) {
  auto aps = figures_in(db, q);
  if (!aps) return aps.failure();
  std::vector<json> out;
  for (const ApFigures& a : *aps) out.push_back(ap_figures_json(a));
  return out;
}

StatsResult stats_diagnosis(StatsDb& db, const StatsQuery& q) {
  auto aps = figures_in(db, q, false);
  if (!aps) return aps.failure();
  return diagnosis_json(diagnose(*aps));
}

StatsResult stats_access_point(StatsDb& db, const std::string& bssid, const StatsQuery& q) {
  auto aps = figures_in(db, q);
  if (!aps) return aps.failure();
  return access_point_json(diagnose(*aps), *aps, bssid);
}

}  // namespace lumora::service
