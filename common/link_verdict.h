// What limits one run's connection, from the run's own figures: the access
// point changed, a weak signal, interference, the access point's queue, the
// network beyond it, the laptop's adapter, or nothing on the Wi-Fi hop. The
// console program tells the student; the service classifies each stored run
// with the same rule, so the codes and thresholds live here and nowhere else.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// Tried in this order; the first that holds is the run's.
enum class LinkCause { Roam, Coverage, Interference, AccessPointQueue, BeyondAccessPoint, OldAdapter, None };

// "roam", "coverage", "interference", "access_point_queue",
// "beyond_access_point", "old_adapter", "none".
std::string_view link_cause_code(LinkCause cause);
// The cause of a code above; absent for any other text.
std::optional<LinkCause> link_cause_from_code(std::string_view code);

// Below this the signal is too weak (Mist's default coverage threshold).
inline constexpr double COVERAGE_BELOW_DBM = -72;
// At this or better the signal is good: loss or jitter then points at the
// channel.
inline constexpr double GOOD_SIGNAL_DBM = -67;
inline constexpr double INTERFERENCE_LOSS_PERCENT = 5;  // or more
inline constexpr double INTERFERENCE_JITTER_MS = 8;     // or more
// A latency rise under load (loaded minus idle) of this or more is a queue;
// interference needs the server's rise below it.
inline constexpr double QUEUE_RISE_MS = 50;
// The gateway's rise below this while the server's reaches QUEUE_RISE_MS:
// the queue is beyond the access point.
inline constexpr double GATEWAY_STEADY_MS = 10;
// A download of at least this share of an rx PHY rate under
// SLOW_PHY_RATE_MBPS: the adapter's link rate is the cap.
inline constexpr double PHY_CAPPED_SHARE = 0.5;
inline constexpr double SLOW_PHY_RATE_MBPS = 200;

// Which tool's scale a signal percentage is on. Each maps 0 % to -100 dBm,
// linearly: netsh's 100 % is -50 dBm, NetworkManager's -40 dBm.
enum class PercentScale { Netsh, NetworkManager };
inline constexpr double PERCENT_ZERO_DBM = -100;
inline constexpr double NETSH_FULL_DBM = -50;
inline constexpr double NETWORK_MANAGER_FULL_DBM = -40;

// `percent` (limited to 0..100) read on `scale` as dBm. For the rule only:
// what is shown, stored and sent stays the percentage.
double percent_as_dbm(double percent, PercentScale scale);

// One run's figures; each absent when the run did not measure it.
struct LinkRunFigures {
  std::optional<double> signal_dbm;
  // Used only where signal_dbm is absent.
  std::optional<double> signal_percent;
  PercentScale percent_scale = PercentScale::Netsh;
  std::optional<double> frequency_mhz;  // its band: 2.4, 5 or 6 GHz
  std::optional<double> rx_rate_mbps;
  std::string device_wifi_standard;  // "802.11n", "802.11ac", ...; "unknown"
  std::optional<double> download_mbps;
  std::optional<double> latency_ms;  // the server's round trip, idle
  std::optional<double> latency_download_loaded_ms, latency_upload_loaded_ms;
  std::optional<double> gateway_latency_ms;  // the gateway's, idle
  std::optional<double> gateway_latency_download_loaded_ms, gateway_latency_upload_loaded_ms;
  std::optional<double> packet_loss_percent;
  std::optional<double> jitter_ms;
  std::optional<std::string> bssid, bssid_end;  // before and after the bandwidth test
};

struct LinkVerdict {
  LinkCause cause = LinkCause::None;
  // Coverage: the signal as measured (dBm, or the percentage where the run
  // knows only that).
  std::optional<double> signal_dbm, signal_percent;
  // Access point queue: the gateway's rise; beyond the access point: the
  // server's rise past the gateway's. Milliseconds.
  std::optional<double> rise_ms;
};

// The first cause that holds, in LinkCause's order. A condition on a figure
// the run did not measure does not hold:
// - Roam: bssid and bssid_end both known and different.
// - Coverage: the signal below COVERAGE_BELOW_DBM.
// - Interference: the signal at GOOD_SIGNAL_DBM or better, the server's rise
//   under load known and below QUEUE_RISE_MS (the larger direction), and
//   packet loss of INTERFERENCE_LOSS_PERCENT or more or jitter of
//   INTERFERENCE_JITTER_MS or more.
// - Access point queue: in either direction the gateway's loaded round trip
//   QUEUE_RISE_MS or more above its idle one; rise_ms the larger such rise.
// - Beyond the access point: in a direction, the server's rise QUEUE_RISE_MS
//   or more while the gateway's is below GATEWAY_STEADY_MS; rise_ms the
//   server's rise less the gateway's, the larger over such directions.
// - Old adapter: 802.11n on 5 or 6 GHz, or an rx PHY rate under
//   SLOW_PHY_RATE_MBPS with a download of PHY_CAPPED_SHARE of it or more.
// - None.
LinkVerdict link_verdict(const LinkRunFigures& run);

// The pieces of the rule above, for the service's verdicts over many runs.
// The signal the rule reads: the dBm, else the percentage on its scale.
std::optional<double> link_signal_dbm(const LinkRunFigures& run);
// The scale of a run's percentage from its device_os: netsh on "Windows",
// NetworkManager's on any other.
PercentScale percent_scale_of(std::string_view device_os);
// The larger of the two directions' rise under load over idle, the
// server's and the gateway's; each absent when no direction has both.
struct LinkRises {
  std::optional<double> server, gateway;
};
LinkRises link_rises(const LinkRunFigures& run);
// Packet loss of INTERFERENCE_LOSS_PERCENT or more or jitter of
// INTERFERENCE_JITTER_MS or more.
bool link_lossy(const LinkRunFigures& run);
// The old adapter's condition: 802.11n on 5 or 6 GHz, or a download of
// PHY_CAPPED_SHARE or more of an rx PHY rate under SLOW_PHY_RATE_MBPS.
bool link_old_adapter(const LinkRunFigures& run);

}  // namespace lumora
