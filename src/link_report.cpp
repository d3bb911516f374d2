// Builds the link and verdict lines of the report from the run's evidence.
#include "link_report.h"

#include <cmath>
#include <vector>

#include "numtext.h"

namespace lumora {
namespace {

std::string whole(double v) { return std::to_string(std::lround(v)); }

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

}  // namespace

std::optional<std::string> link_line(const LinkEvidence& e, std::optional<int> signal_percent) {
  std::vector<std::string> parts;
  if (e.frequency_mhz) {
    if (const std::optional<WifiBand> band = band_of_frequency(*e.frequency_mhz))
      parts.emplace_back(band_text(*band));
  }
  const std::string width = e.channel_width_mhz ? std::to_string(*e.channel_width_mhz) + " MHz" : "";
  if (e.channel) {
    parts.push_back("channel " + std::to_string(*e.channel) + (width.empty() ? "" : " (" + width + ")"));
  } else if (!width.empty()) {
    parts.push_back(width);
  }
  if (e.signal_dbm) {
    parts.push_back(std::to_string(*e.signal_dbm) + " dBm");
  } else if (signal_percent) {
    parts.push_back(std::to_string(*signal_percent) + "%");
  }
  std::vector<std::string> rates;
  if (e.rx_rate_mbps) rates.push_back(fixed_text(*e.rx_rate_mbps, 1) + " down");
  if (e.tx_rate_mbps) rates.push_back(fixed_text(*e.tx_rate_mbps, 1) + " up");
  if (!rates.empty()) parts.push_back("PHY " + joined(rates, " / ") + " Mbit/s");
  if (parts.empty()) return std::nullopt;
  return "[i] Link: " + joined(parts, ", ");
}

std::string link_verdict_message(const LinkVerdict& v) {
  switch (v.cause) {
    case LinkCause::Roam:
      return "the laptop changed access point during the test; run it again standing still.";
    case LinkCause::Coverage: {
      const std::string level = v.signal_dbm       ? " (" + whole(*v.signal_dbm) + " dBm)"
                                : v.signal_percent ? " (" + whole(*v.signal_percent) + "%)"
                                                   : "";
      return "a weak signal" + level + "; moving nearer an access point would help most.";
    }
    case LinkCause::Interference:
      return "packet loss or jitter at a good signal, often interference on the channel.";
    case LinkCause::AccessPointQueue:
      return "the access point's queue: latency rises by " + whole(v.rise_ms.value_or(0)) +
             " ms under load before it even leaves the building.";
    case LinkCause::BeyondAccessPoint:
      return "the network beyond the access point: latency rises by " + whole(v.rise_ms.value_or(0)) +
             " ms under load past the gateway.";
    case LinkCause::OldAdapter:
      return "this laptop's Wi-Fi adapter: its link rate caps the speed.";
    case LinkCause::None:
      break;
  }
  return "nothing on the Wi-Fi hop stands out.";
}

std::string link_verdict_line(const LinkVerdict& v) {
  return "[i] What limits this connection: " + link_verdict_message(v);
}

}  // namespace lumora
