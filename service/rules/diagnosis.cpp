// The verdicts on access points (see diagnosis.h).
#include "rules/diagnosis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace lumora::service {
namespace {

struct CauseText {
  ApCause cause;
  std::string_view code, fix;
};
constexpr CauseText CAUSES[] = {
    {ApCause::Coverage, "coverage", "Move the access point, or add one nearer the users."},
    {ApCause::Uplink, "uplink", "Raise the building's wired uplink; the access points are not the limit."},
    {ApCause::Congestion, "congestion",
     "Add capacity: another radio or access point, 5/6 GHz, narrower cells; turn on airtime fairness and "
     "band "
     "steering."},
    {ApCause::Bufferbloat, "bufferbloat",
     "Turn on queue management on the access point (fq_codel, CAKE, the vendor's AQM or airtime-fairness "
     "setting)."},
    {ApCause::Interference, "interference",
     "Revise the channel plan, move clients off 2.4 GHz, look for non-Wi-Fi sources."},
    {ApCause::OldAdapters, "old_adapters", "The clients' adapters limit them, not the access point."},
    {ApCause::Healthy, "healthy", "Nothing to fix."},
    {ApCause::InsufficientData, "insufficient_data", "Collect more runs from more clients."},
};

std::size_t index_of(ApCause c) { return static_cast<std::size_t>(c); }

double two_decimals(double x) { return std::round(x * 100) / 100; }

std::string number(double v, int decimals = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  if (s == "-0") s = "0";
  return s;
}

// The per-AP conditions the verdict reads.
struct Reading {
  bool good = false;              // median signal at good_signal_dbm or better
  bool slow = false;              // median download under slow_for_phy_share of the median rx PHY rate
  bool carries = false;           // the same at or above it
  std::optional<double> carried;  // the share
};

Reading read(const ApFigures& a, const DiagnosisThresholds& t) {
  Reading r;
  r.good = a.median_signal_dbm && *a.median_signal_dbm >= t.good_signal_dbm;
  if (a.median_download && a.median_rx_rate_mbps && *a.median_rx_rate_mbps > 0) {
    r.carried = *a.median_download / *a.median_rx_rate_mbps;
    r.slow = *r.carried < t.slow_for_phy_share;
    r.carries = !r.slow;
  }
  return r;
}

bool coverage_holds(const ApFigures& a, const DiagnosisThresholds& t) {
  return (a.median_signal_dbm && *a.median_signal_dbm < t.coverage_median_below_dbm) ||
         (a.weak_share && *a.weak_share > t.weak_runs_over_share);
}

bool gateway_steady(const ApFigures& a, const DiagnosisThresholds& t) {
  return !a.median_gateway_rise || *a.median_gateway_rise < t.uplink_gateway_steady_ms;
}

// The building's peers meet uplink's condition.
bool uplink_candidate(const ApFigures& a, const DiagnosisThresholds& t) {
  const Reading r = read(a, t);
  return r.good && r.slow && gateway_steady(a, t);
}

bool enough(const ApFigures& a, const DiagnosisThresholds& t) {
  return a.runs >= t.min_runs && a.clients >= t.min_clients;
}

// The share of the runs on 5/6 GHz that show old adapters.
double old_adapter_share(const ApFigures& a) {
  if (a.fast_band_runs <= 0) return 0;
  return static_cast<double>(a.shows[index_of(ApCause::OldAdapters)]) / static_cast<double>(a.fast_band_runs);
}

std::string evidence_of(const ApFigures& a, ApCause c, const DiagnosisThresholds& t) {
  std::string s;
  if (a.median_signal_dbm) s = "median " + number(*a.median_signal_dbm) + " dBm over ";
  else s = "no signal figure over ";
  s += std::to_string(a.runs) + (a.runs == 1 ? " run" : " runs") + " from " + std::to_string(a.clients) +
       (a.clients == 1 ? " client" : " clients");
  const std::string down = a.median_download ? number(*a.median_download) + " Mbit/s" : "unknown";
  const std::string rise = a.median_rise ? number(*a.median_rise) + " ms" : "unknown";
  auto carried = [&] {
    if (!a.median_download || !a.median_rx_rate_mbps || *a.median_rx_rate_mbps <= 0) return std::string();
    return " (" + number(100 * *a.median_download / *a.median_rx_rate_mbps) + " % of the PHY rate's " +
           number(*a.median_rx_rate_mbps) + " Mbit/s)";
  };
  auto share = [](std::optional<double> x) { return number(100 * x.value_or(0)) + " %"; };
  switch (c) {
    case ApCause::Coverage:
      s += "; " + share(a.weak_share) + " of runs under " + number(t.weak_run_below_dbm) + " dBm; download " +
           down;
      break;
    case ApCause::Uplink:
      s += "; download " + down + carried() + " like most of the building's access points; gateway's rise " +
           (a.median_gateway_rise ? number(*a.median_gateway_rise) + " ms" : "not measured");
      break;
    case ApCause::Congestion:
      s += "; download " + down + carried() + "; latency rises " + rise + " under load";
      break;
    case ApCause::Bufferbloat:
      s += "; download " + down + carried() + "; latency rises " + rise + " under load, the gateway's " +
           (a.median_gateway_rise ? number(*a.median_gateway_rise) + " ms" : "not measured");
      break;
    case ApCause::Interference:
      s += "; " + share(a.lossy_share) + " of runs with loss or jitter; retries " +
           (a.median_retries_percent ? number(*a.median_retries_percent) + " %" : "not measured") +
           "; 2.4 GHz " + share(a.on_2_4_share) + " of runs";
      break;
    case ApCause::OldAdapters:
      s += "; " + share(old_adapter_share(a)) + " of the " + std::to_string(a.fast_band_runs) +
           " runs on 5/6 GHz from 802.11n adapters or capped by their PHY rate; download " + down;
      break;
    case ApCause::Healthy:
      s += "; download " + down + "; latency rises " + rise + " under load";
      break;
    case ApCause::InsufficientData:
      s += "; a verdict needs " + std::to_string(t.min_runs) + " runs from " + std::to_string(t.min_clients) +
           " clients";
      break;
  }
  return s;
}

// The rank of a verdict's kind in the order to fix: a cause, healthy, then
// insufficient_data.
int rank_of(ApCause c) {
  if (c == ApCause::Healthy) return 1;
  if (c == ApCause::InsufficientData) return 2;
  return 0;
}

}  // namespace

std::string_view ap_cause_code(ApCause c) { return CAUSES[index_of(c)].code; }

std::optional<ApCause> ap_cause_from_code(std::string_view code) {
  for (const CauseText& c : CAUSES)
    if (c.code == code) return c.cause;
  return std::nullopt;
}

std::string_view cause_fix(ApCause c) { return CAUSES[index_of(c)].fix; }

LinkRunFigures link_figures_of(const RunRecord& r) {
  LinkRunFigures f;
  f.signal_dbm = r.signal_dbm;
  f.signal_percent = r.signal;
  f.percent_scale = percent_scale_of(r.device_os.value_or(""));
  f.frequency_mhz = r.frequency_mhz;
  f.rx_rate_mbps = r.rx_rate_mbps;
  f.device_wifi_standard = r.device_wifi_standard.value_or("unknown");
  f.download_mbps = r.download;
  f.latency_ms = r.latency;
  f.latency_download_loaded_ms = r.download_latency_loaded;
  f.latency_upload_loaded_ms = r.upload_latency_loaded;
  f.gateway_latency_ms = r.gateway_latency;
  f.gateway_latency_download_loaded_ms = r.gateway_latency_download_loaded;
  f.gateway_latency_upload_loaded_ms = r.gateway_latency_upload_loaded;
  f.packet_loss_percent = r.packet_loss;
  f.jitter_ms = r.jitter;
  f.bssid = r.bssid;
  f.bssid_end = r.bssid_end;
  return f;
}

std::optional<double> kept_rise(std::optional<double> rise) {
  if (!rise) return std::nullopt;
  return std::max(0.0, *rise);
}

unsigned run_shows(const LinkRunFigures& f) {
  const DiagnosisThresholds& t = DIAGNOSIS;
  unsigned out = 0;
  auto set = [&out](ApCause c) { out |= 1u << index_of(c); };
  const LinkVerdict v = link_verdict(f);
  if (v.cause == LinkCause::Coverage) set(ApCause::Coverage);
  if (v.cause == LinkCause::Interference) set(ApCause::Interference);
  // On 2.4 GHz every laptop links slowly (an 802.11ac one as 802.11n, on a
  // 20 MHz channel): a capped PHY rate there tells nothing of the adapter.
  if (link_old_adapter(f) && f.frequency_mhz && wifi_band_index(*f.frequency_mhz) > 0)
    set(ApCause::OldAdapters);
  const std::optional<double> dbm = link_signal_dbm(f);
  const bool good = dbm && *dbm >= t.good_signal_dbm;
  const LinkRises rises = link_rises(f);
  std::optional<bool> slow;
  if (f.download_mbps && f.rx_rate_mbps && *f.rx_rate_mbps > 0)
    slow = *f.download_mbps < t.slow_for_phy_share * *f.rx_rate_mbps;
  if (good && slow && *slow) {
    if (rises.server && *rises.server >= t.congestion_rise_ms) set(ApCause::Congestion);
    if (!rises.gateway || *rises.gateway < t.uplink_gateway_steady_ms) set(ApCause::Uplink);
  }
  if (good && !(slow && *slow) && rises.server && *rises.server >= t.bufferbloat_rise_ms)
    set(ApCause::Bufferbloat);
  return out;
}

std::vector<int> worst_hours(const std::vector<HourFigures>& hours, const DiagnosisThresholds& t) {
  std::vector<const HourFigures*> busy;
  for (const HourFigures& h : hours)
    if (h.rise_runs >= t.hour_min_runs && h.median_rise) busy.push_back(&h);
  std::stable_sort(busy.begin(), busy.end(), [](const HourFigures* x, const HourFigures* y) {
    if (*x->median_rise != *y->median_rise) return *x->median_rise > *y->median_rise;
    return x->hour < y->hour;
  });
  std::vector<int> out;
  for (std::size_t i = 0; i < busy.size() && i < t.worst_hours_limit; ++i) out.push_back(busy[i]->hour);
  std::sort(out.begin(), out.end());
  return out;
}

Diagnosis diagnose(const std::vector<ApFigures>& aps, const DiagnosisThresholds& t) {
  // The buildings' peer sets: access points with enough evidence, and those
  // among them slow for their PHY rates with a steady gateway.
  struct Peers {
    std::int64_t enough = 0, slow = 0;
  };
  std::map<std::string, Peers> peers;
  for (const ApFigures& a : aps) {
    Peers& p = peers[a.building];
    if (!enough(a, t)) continue;
    ++p.enough;
    if (uplink_candidate(a, t)) ++p.slow;
  }
  auto uplink_building = [&](const std::string& b) {
    const Peers& p = peers[b];
    return p.slow >= t.uplink_min_peers &&
           static_cast<double>(p.slow) >= t.uplink_peer_share * static_cast<double>(p.enough);
  };

  Diagnosis d;
  for (const auto& [name, p] : peers)
    d.buildings.push_back({name, uplink_building(name) ? ApCause::Uplink
                                 : p.enough > 0        ? ApCause::Healthy
                                                       : ApCause::InsufficientData});
  for (const ApFigures& a : aps) {
    ApVerdict v;
    v.bssid = a.bssid;
    v.building = a.building;
    v.runs = a.runs;
    v.clients = a.clients;
    v.worst_hours = worst_hours(a.hours, t);
    if (!enough(a, t)) {
      v.cause = ApCause::InsufficientData;
    } else {
      const Reading r = read(a, t);
      std::array<bool, AP_SHOWN_CAUSES> holds{};
      holds[index_of(ApCause::Coverage)] = coverage_holds(a, t);
      holds[index_of(ApCause::Uplink)] = uplink_building(a.building);
      holds[index_of(ApCause::Congestion)] =
          r.good && r.slow && a.median_rise && *a.median_rise >= t.congestion_rise_ms;
      holds[index_of(ApCause::Bufferbloat)] =
          r.good && r.carries && a.median_rise && *a.median_rise >= t.bufferbloat_rise_ms &&
          (!a.median_gateway_rise || *a.median_gateway_rise >= t.bufferbloat_gateway_rise_ms);
      const bool on_2_4 = a.on_2_4_share && *a.on_2_4_share >= t.on_2_4_share;
      holds[index_of(ApCause::Interference)] =
          r.good && a.lossy_share && *a.lossy_share >= (on_2_4 ? t.lossy_share_on_2_4 : t.lossy_share) &&
          (!a.median_rise || *a.median_rise < t.congestion_rise_ms) &&
          (!a.median_retries_percent || *a.median_retries_percent >= t.interference_retries_percent);
      const bool any = std::find(holds.begin(), holds.end(), true) != holds.end();
      const double runs = static_cast<double>(std::max<std::int64_t>(a.runs, 1));
      holds[index_of(ApCause::OldAdapters)] =
          !any && a.fast_band_runs > 0 && old_adapter_share(a) >= t.old_adapter_share;
      for (std::size_t i = 0; i < AP_SHOWN_CAUSES; ++i)
        if (holds[i])
          v.causes.push_back({static_cast<ApCause>(i), two_decimals(static_cast<double>(a.shows[i]) / runs)});
      // The primary: the largest share, ties in the causes' order; uplink,
      // where it holds, before congestion.
      auto ranked = [&](const CauseShare& c) {
        if (c.cause != ApCause::Uplink) return static_cast<double>(a.shows[index_of(c.cause)]);
        return static_cast<double>(std::max(
            a.shows[index_of(ApCause::Uplink)],
            holds[index_of(ApCause::Congestion)] ? a.shows[index_of(ApCause::Congestion)] : std::int64_t{0}));
      };
      std::stable_sort(v.causes.begin(), v.causes.end(),
                       [&](const CauseShare& x, const CauseShare& y) { return ranked(x) > ranked(y); });
      if (v.causes.empty()) {
        v.cause = ApCause::Healthy;
      } else {
        v.cause = v.causes.front().cause;
        v.affected = a.shows[index_of(v.cause)];
      }
    }
    v.evidence = evidence_of(a, v.cause, t);
    v.fix = std::string(cause_fix(v.cause));
    d.access_points.push_back(std::move(v));
  }
  std::stable_sort(d.access_points.begin(), d.access_points.end(),
                   [](const ApVerdict& x, const ApVerdict& y) {
                     if (rank_of(x.cause) != rank_of(y.cause)) return rank_of(x.cause) < rank_of(y.cause);
                     if (x.affected != y.affected) return x.affected > y.affected;
                     if (x.runs != y.runs) return x.runs > y.runs;
                     return x.bssid < y.bssid;
                   });
  return d;
}

}  // namespace lumora::service
