// The per-run rule of what limits a connection.
#include "link_verdict.h"

#include <algorithm>
#include <utility>

namespace lumora {
namespace {

struct CauseCode {
  LinkCause cause;
  std::string_view code;
};
constexpr CauseCode CAUSE_CODES[] = {
    {LinkCause::Roam, "roam"},
    {LinkCause::Coverage, "coverage"},
    {LinkCause::Interference, "interference"},
    {LinkCause::AccessPointQueue, "access_point_queue"},
    {LinkCause::BeyondAccessPoint, "beyond_access_point"},
    {LinkCause::OldAdapter, "old_adapter"},
    {LinkCause::None, "none"},
};

// Loaded minus idle, where both are known.
std::optional<double> rise(std::optional<double> loaded, std::optional<double> idle) {
  if (!loaded || !idle) return std::nullopt;
  return *loaded - *idle;
}

std::optional<double> larger(std::optional<double> a, std::optional<double> b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

// 5 GHz starts at 4900 MHz (its lowest channels), 6 GHz ends at 7125 MHz.
bool on_5_or_6_ghz(std::optional<double> frequency_mhz) {
  return frequency_mhz && *frequency_mhz >= 4900 && *frequency_mhz <= 7125;
}

}  // namespace

std::string_view link_cause_code(LinkCause cause) {
  for (const CauseCode& c : CAUSE_CODES)
    if (c.cause == cause) return c.code;
  return "none";
}

std::optional<LinkCause> link_cause_from_code(std::string_view code) {
  for (const CauseCode& c : CAUSE_CODES)
    if (c.code == code) return c.cause;
  return std::nullopt;
}

std::optional<double> link_signal_dbm(const LinkRunFigures& r) {
  if (r.signal_dbm) return r.signal_dbm;
  if (r.signal_percent) return percent_as_dbm(*r.signal_percent, r.percent_scale);
  return std::nullopt;
}

PercentScale percent_scale_of(std::string_view device_os) {
  return device_os == "Windows" ? PercentScale::Netsh : PercentScale::NetworkManager;
}

LinkRises link_rises(const LinkRunFigures& r) {
  return {larger(rise(r.latency_download_loaded_ms, r.latency_ms),
                 rise(r.latency_upload_loaded_ms, r.latency_ms)),
          larger(rise(r.gateway_latency_download_loaded_ms, r.gateway_latency_ms),
                 rise(r.gateway_latency_upload_loaded_ms, r.gateway_latency_ms))};
}

bool link_lossy(const LinkRunFigures& r) {
  return (r.packet_loss_percent && *r.packet_loss_percent >= INTERFERENCE_LOSS_PERCENT) ||
         (r.jitter_ms && *r.jitter_ms >= INTERFERENCE_JITTER_MS);
}

bool link_old_adapter(const LinkRunFigures& r) {
  const bool n_on_fast_band = r.device_wifi_standard == "802.11n" && on_5_or_6_ghz(r.frequency_mhz);
  const bool phy_capped = r.rx_rate_mbps && r.download_mbps && *r.rx_rate_mbps > 0 &&
                          *r.rx_rate_mbps < SLOW_PHY_RATE_MBPS &&
                          *r.download_mbps >= PHY_CAPPED_SHARE * *r.rx_rate_mbps;
  return n_on_fast_band || phy_capped;
}

double percent_as_dbm(double percent, PercentScale scale) {
  const double p = std::clamp(percent, 0.0, 100.0);
  const double full = scale == PercentScale::Netsh ? NETSH_FULL_DBM : NETWORK_MANAGER_FULL_DBM;
  return PERCENT_ZERO_DBM + (full - PERCENT_ZERO_DBM) * p / 100.0;
}

LinkVerdict link_verdict(const LinkRunFigures& r) {
  LinkVerdict v;
  if (r.bssid && r.bssid_end && *r.bssid != *r.bssid_end) {
    v.cause = LinkCause::Roam;
    return v;
  }

  const std::optional<double> dbm = link_signal_dbm(r);
  if (dbm && *dbm < COVERAGE_BELOW_DBM) {
    v.cause = LinkCause::Coverage;
    if (r.signal_dbm) {
      v.signal_dbm = r.signal_dbm;
    } else {
      v.signal_percent = r.signal_percent;
    }
    return v;
  }

  const std::optional<double> server_down = rise(r.latency_download_loaded_ms, r.latency_ms);
  const std::optional<double> server_up = rise(r.latency_upload_loaded_ms, r.latency_ms);
  const std::optional<double> gateway_down = rise(r.gateway_latency_download_loaded_ms, r.gateway_latency_ms);
  const std::optional<double> gateway_up = rise(r.gateway_latency_upload_loaded_ms, r.gateway_latency_ms);
  const std::optional<double> server_rise = larger(server_down, server_up);

  const bool lossy = link_lossy(r);
  if (dbm && *dbm >= GOOD_SIGNAL_DBM && server_rise && *server_rise < QUEUE_RISE_MS && lossy) {
    v.cause = LinkCause::Interference;
    return v;
  }

  std::optional<double> queue;
  for (const std::optional<double>& g : {gateway_down, gateway_up})
    if (g && *g >= QUEUE_RISE_MS) queue = larger(queue, g);
  if (queue) {
    v.cause = LinkCause::AccessPointQueue;
    v.rise_ms = queue;
    return v;
  }

  std::optional<double> beyond;
  const std::pair<std::optional<double>, std::optional<double>> directions[] = {{server_down, gateway_down},
                                                                                {server_up, gateway_up}};
  for (const auto& [server, gateway] : directions) {
    if (server && gateway && *server >= QUEUE_RISE_MS && *gateway < GATEWAY_STEADY_MS)
      beyond = larger(beyond, *server - *gateway);
  }
  if (beyond) {
    v.cause = LinkCause::BeyondAccessPoint;
    v.rise_ms = beyond;
    return v;
  }

  if (link_old_adapter(r)) {
    v.cause = LinkCause::OldAdapter;
    return v;
  }
  return v;
}

}  // namespace lumora
