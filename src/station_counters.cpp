// Reads the station dump's transmit counters and turns two readings into the
// share of transmissions the Wi-Fi hop had to repeat.
#include "station_counters.h"

#include <charconv>
#include <string>

#include "numtext.h"
#include "platform/text_util.h"

namespace lumora {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A whole decimal counter, blanks around it allowed.
std::optional<std::uint64_t> counter(std::string_view s) {
  const std::string t = trim_text(s);
  if (t.empty() || t.size() > 19) return std::nullopt;
  for (const char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

}  // namespace

StationCounters parse_iw_station_dump(std::string_view text) {
  StationCounters c;
  bool in_station = false;
  for (std::string_view raw : split_at(text, '\n')) {
    const std::string line = trim_text(raw);
    if (starts_with(line, "Station ")) {
      if (in_station) break;  // a second station: the first one's counters stand
      in_station = true;
      continue;
    }
    if (!in_station) continue;
    // Per-link ("Link 0:") and per-TID tables repeat the labels: stop there.
    if (starts_with(line, "Link ") || line == "MSDU:" || line == "TXQs:") break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view label = std::string_view(line).substr(0, colon);
    const std::string_view value = std::string_view(line).substr(colon + 1);
    if (label == "tx packets") c.tx_packets = counter(value);
    if (label == "tx retries") c.tx_retries = counter(value);
    if (label == "tx failed") c.tx_failed = counter(value);
  }
  return c;
}

std::optional<double> tx_retries_percent(const StationCounters& before, const StationCounters& after) {
  if (!before.tx_packets || !before.tx_retries || !after.tx_packets || !after.tx_retries) return std::nullopt;
  if (*after.tx_packets < *before.tx_packets || *after.tx_retries < *before.tx_retries) return std::nullopt;
  if (before.tx_failed && after.tx_failed && *after.tx_failed < *before.tx_failed) return std::nullopt;
  const std::uint64_t packets = *after.tx_packets - *before.tx_packets;
  const std::uint64_t retries = *after.tx_retries - *before.tx_retries;
  if (packets < RETRY_SHARE_MIN_PACKETS) return std::nullopt;
  const double share =
      100.0 * static_cast<double>(retries) / (static_cast<double>(packets) + static_cast<double>(retries));
  return round_to(share, 1);
}

}  // namespace lumora
