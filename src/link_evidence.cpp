// Readers of the link's evidence in the Wi-Fi tools' text: iw, nmcli, netsh
// and system_profiler. Each reads only lines it recognises and returns its
// record through within_bounds, so a garbled or unexpected line gives no
// value rather than a wrong one.
#include "link_evidence.h"

#include <cmath>
#include <string>
#include <vector>

#include "link.h"
#include "numtext.h"
#include "platform/text_util.h"
#include "tool_number.h"

namespace lumora {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<int> whole_in(std::optional<double> v, int lo, int hi) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const double r = std::round(*v);
  if (r < lo || r > hi) return std::nullopt;
  return static_cast<int>(r);
}

std::optional<int> int_in(std::optional<int> v, int lo, int hi) {
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

std::optional<double> rate_in(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const double r = round_to(*v, 1);
  if (r < 0 || r > RATE_MBPS_MAX) return std::nullopt;
  return r;
}

std::optional<int> width_in(std::optional<int> v) {
  if (!v) return std::nullopt;
  for (const int w : CHANNEL_WIDTHS_MHZ)
    if (*v == w) return v;
  return std::nullopt;
}

// An MCS index of HT (802.11n) counts its streams in: index n is MCS n % 8
// on n / 8 + 1 streams. HT defines indices 0 to 76; any other is no index.
constexpr int HT_LAST_INDEX = 76;
struct McsStreams {
  std::optional<int> mcs, streams;
};
McsStreams ht_index(int n) {
  if (n < 0 || n > HT_LAST_INDEX) return {};
  return {n % 8, n / 8 + 1};
}

// ---- iw ----------------------------------------------------------------

// One "rx bitrate:" or "tx bitrate:" value: "866.7 MBit/s VHT-MCS 9 80MHz
// short GI VHT-NSS 2".
struct IwRate {
  std::optional<double> mbps;
  std::optional<int> mcs, streams, width_mhz;
};

// "80MHz", "160Mhz" -> 80, 160; "80P80MHz" -> 160; anything else absent.
std::optional<int> width_token(std::string_view token) {
  const std::string t = ascii_lower(token);
  if (t == "80p80mhz") return 160;
  if (t.size() <= 3 || t.substr(t.size() - 3) != "mhz") return std::nullopt;
  const std::optional<double> n = tool_decimal(std::string_view(t).substr(0, t.size() - 3));
  if (!n || *n != std::floor(*n) || *n < 1 || *n > 1000) return std::nullopt;
  return static_cast<int>(*n);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

IwRate iw_rate(std::string_view value) {
  IwRate rate;
  const std::vector<std::string_view> tokens = words(value);
  if (tokens.empty()) return rate;
  // A rate out of bounds is no rate, and its tokens then describe nothing.
  rate.mbps = rate_in(tool_decimal(tokens[0]));
  if (!rate.mbps) return {};
  rate.width_mhz = 20;  // iw names the width only when it is wider
  const auto number_after = [&](std::size_t i) -> std::optional<int> {
    if (i + 1 >= tokens.size()) return std::nullopt;
    const std::optional<double> n = tool_decimal(tokens[i + 1]);
    if (!n || *n != std::floor(*n) || *n < 0 || *n > 1000) return std::nullopt;
    return static_cast<int>(*n);
  };
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    if (t == "MCS") {
      if (const auto n = number_after(i)) {
        const McsStreams ht = ht_index(*n);
        rate.mcs = ht.mcs;
        rate.streams = ht.streams;
      }
    } else if (t == "VHT-MCS" || t == "HE-MCS" || t == "EHT-MCS") {
      rate.mcs = number_after(i);
    } else if (t == "VHT-NSS" || t == "HE-NSS" || t == "EHT-NSS" || t == "NSS") {
      rate.streams = number_after(i);
    } else if (const auto w = width_token(t)) {
      rate.width_mhz = *w;
    }
  }
  return rate;
}

// The value after "label:" on a line of iw's, or absent when the trimmed line
// does not start with the label.
std::optional<std::string_view> iw_field(std::string_view trimmed, std::string_view label) {
  if (!starts_with(trimmed, label)) return std::nullopt;
  return trimmed.substr(label.size());
}

// ---- netsh -------------------------------------------------------------

enum class NetshField { Band, Channel, ReceiveRate, TransmitRate, Rssi };

struct NetshLabel {
  std::string_view label;
  NetshField field;
};

// The labels of the members read, per display language of Windows. netsh
// writes the value after a column of blanks and " : "; the label is what
// precedes the first colon, trimmed. A language not listed gives no member.
constexpr NetshLabel NETSH_LABELS[] = {
    // English
    {"Band", NetshField::Band},
    {"Channel", NetshField::Channel},
    {"Receive rate (Mbps)", NetshField::ReceiveRate},
    {"Transmit rate (Mbps)", NetshField::TransmitRate},
    {"Rssi", NetshField::Rssi},
    // German ("Band" and "Rssi" as in English)
    {"Kanal", NetshField::Channel},
    {"Empfangsrate (MBit/s)", NetshField::ReceiveRate},
    {"\xC3\x9C"
     "bertragungsrate (MBit/s)",
     NetshField::TransmitRate},
    // French
    {"Bande", NetshField::Band},
    {"Canal", NetshField::Channel},  // also Spanish and Portuguese
    {"R\xC3\xA9"
     "ception (Mbits/s)",
     NetshField::ReceiveRate},
    {"Transmission (Mbits/s)", NetshField::TransmitRate},
    // Spanish
    {"Banda", NetshField::Band},  // also Portuguese and Italian
    {"Velocidad de recepci\xC3\xB3n (Mbps)", NetshField::ReceiveRate},
    {"Velocidad de transmisi\xC3\xB3n (Mbps)", NetshField::TransmitRate},
    // Portuguese
    {"Taxa de recep\xC3\xA7\xC3\xA3o (Mbps)", NetshField::ReceiveRate},
    {"Taxa de transmiss\xC3\xA3o (Mbps)", NetshField::TransmitRate},
    // Italian
    {"Canale", NetshField::Channel},
    {"Velocit\xC3\xA0 ricezione (Mbps)", NetshField::ReceiveRate},
    {"Velocit\xC3\xA0 trasmissione (Mbps)", NetshField::TransmitRate},
};

std::optional<NetshField> netsh_field(std::string_view label) {
  for (const NetshLabel& l : NETSH_LABELS)
    if (l.label == label) return l.field;
  return std::nullopt;
}

// "5 GHz", "2.4 GHz", "2,4 GHz", "6 GHz".
std::optional<WifiBand> band_value(std::string_view value) {
  const std::string t = trim_text(value);
  const std::size_t unit = t.find("GHz");
  if (unit == std::string::npos || trim_text(std::string_view(t).substr(unit + 3)) != "") return std::nullopt;
  const std::optional<double> ghz = tool_decimal(std::string_view(t).substr(0, unit));
  if (!ghz) return std::nullopt;
  if (*ghz == 2.4) return WifiBand::GHz2_4;
  if (*ghz == 5) return WifiBand::GHz5;
  if (*ghz == 6) return WifiBand::GHz6;
  return std::nullopt;
}

struct NetshBlock {
  std::optional<WifiBand> band;
  LinkEvidence e;
  bool any = false;
};

LinkEvidence netsh_record(const NetshBlock& b) {
  LinkEvidence e = b.e;
  if (b.band && e.channel) e.frequency_mhz = frequency_from_channel(*b.band, *e.channel);
  return within_bounds(e);
}

// ---- system_profiler ---------------------------------------------------

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// "149 (5GHz, 80MHz)", "6 (2GHz, 20MHz)", "37 (6GHz, 160MHz)", "6".
struct ProfilerChannel {
  std::optional<int> channel, width_mhz;
  std::optional<WifiBand> band;
};
ProfilerChannel profiler_channel(std::string_view value) {
  ProfilerChannel c;
  const std::string t = trim_text(value);
  const std::size_t open = t.find('(');
  const std::optional<double> n = tool_decimal(std::string_view(t).substr(0, open));
  if (!n || *n != std::floor(*n)) return c;
  c.channel = whole_in(n, CHANNEL_MIN, CHANNEL_MAX);
  if (open == std::string::npos) return c;
  const std::size_t close = t.find(')', open);
  if (close == std::string::npos) return c;
  for (std::string_view part : split_at(std::string_view(t).substr(open + 1, close - open - 1), ',')) {
    const std::string p = trim_text(part);
    if (p == "2GHz") c.band = WifiBand::GHz2_4;
    if (p == "5GHz") c.band = WifiBand::GHz5;
    if (p == "6GHz") c.band = WifiBand::GHz6;
    if (const auto w = width_token(p)) c.width_mhz = *w;
  }
  return c;
}

// "-54 dBm" -> -54.
std::optional<double> dbm_value(std::string_view s) {
  std::string t = trim_text(s);
  if (t.size() < 3 || t.substr(t.size() - 3) != "dBm") return std::nullopt;
  return tool_decimal(std::string_view(t).substr(0, t.size() - 3));
}

}  // namespace

LinkEvidence within_bounds(LinkEvidence e) {
  e.signal_dbm = int_in(e.signal_dbm, SIGNAL_DBM_MIN, SIGNAL_DBM_MAX);
  e.noise_dbm = int_in(e.noise_dbm, SIGNAL_DBM_MIN, SIGNAL_DBM_MAX);
  e.frequency_mhz = int_in(e.frequency_mhz, FREQUENCY_MHZ_MIN, FREQUENCY_MHZ_MAX);
  e.channel = int_in(e.channel, CHANNEL_MIN, CHANNEL_MAX);
  e.channel_width_mhz = width_in(e.channel_width_mhz);
  e.rx_rate_mbps = rate_in(e.rx_rate_mbps);
  e.tx_rate_mbps = rate_in(e.tx_rate_mbps);
  e.mcs = int_in(e.mcs, MCS_MIN, MCS_MAX);
  e.spatial_streams = int_in(e.spatial_streams, STREAMS_MIN, STREAMS_MAX);
  return e;
}

std::optional<int> frequency_from_channel(WifiBand band, int channel) {
  if (channel < CHANNEL_MIN || channel > CHANNEL_MAX) return std::nullopt;
  int mhz = 0;
  switch (band) {
    case WifiBand::GHz2_4:
      if (channel > 14) return std::nullopt;
      mhz = channel == 14 ? 2484 : 2407 + 5 * channel;
      break;
    case WifiBand::GHz5:
      mhz = 5000 + 5 * channel;
      break;
    case WifiBand::GHz6:
      mhz = channel == 2 ? 5935 : 5950 + 5 * channel;
      break;
  }
  return int_in(mhz, FREQUENCY_MHZ_MIN, FREQUENCY_MHZ_MAX);
}

std::optional<WifiBand> band_of_frequency(int frequency_mhz) {
  if (frequency_mhz >= 2400 && frequency_mhz <= 2500) return WifiBand::GHz2_4;
  if (frequency_mhz >= 4900 && frequency_mhz < 5925) return WifiBand::GHz5;
  if (frequency_mhz >= 5925 && frequency_mhz <= 7125) return WifiBand::GHz6;
  return std::nullopt;
}

std::string_view band_text(WifiBand band) {
  switch (band) {
    case WifiBand::GHz2_4:
      return "2.4 GHz";
    case WifiBand::GHz5:
      return "5 GHz";
    case WifiBand::GHz6:
      return "6 GHz";
  }
  return "";
}

LinkEvidence parse_iw_link_evidence(std::string_view text) {
  LinkEvidence e;
  std::optional<IwRate> rx, tx;
  for (std::string_view raw : split_at(text, '\n')) {
    const std::string line = trim_text(raw);
    if (const auto v = iw_field(line, "signal:")) {
      e.signal_dbm = whole_in(leading_decimal(*v), SIGNAL_DBM_MIN, SIGNAL_DBM_MAX);
    } else if (const auto f = iw_field(line, "freq:")) {
      e.frequency_mhz = whole_in(tool_decimal(*f), FREQUENCY_MHZ_MIN, FREQUENCY_MHZ_MAX);
    } else if (const auto r = iw_field(line, "rx bitrate:")) {
      rx = iw_rate(*r);
    } else if (const auto t = iw_field(line, "tx bitrate:")) {
      tx = iw_rate(*t);
    }
  }
  if (rx) e.rx_rate_mbps = rx->mbps;
  if (tx) e.tx_rate_mbps = tx->mbps;
  // The rx rate describes the link as the download sees it; the tx rate
  // stands in only where iw printed no rx rate.
  const std::optional<IwRate>& shape = rx && rx->mbps ? rx : tx;
  if (shape && shape->mbps) {
    e.mcs = shape->mcs;
    e.spatial_streams = shape->streams;
    e.channel_width_mhz = shape->width_mhz;
  }
  return within_bounds(e);
}

LinkEvidence parse_nmcli_channel(std::string_view text) {
  LinkEvidence e;
  for (std::string_view line : split_at(text, '\n')) {
    if (!starts_with(line, "yes")) continue;
    const std::vector<std::string> fields = split_terse(line);
    if (fields.size() < 3 || fields[0] != "yes") continue;
    e = {};
    const std::optional<double> chan = tool_decimal(fields[1]);
    if (chan && *chan == std::floor(*chan)) e.channel = whole_in(chan, CHANNEL_MIN, CHANNEL_MAX);
    std::string freq = trim_text(fields[2]);
    if (freq.size() > 3 && freq.substr(freq.size() - 3) == "MHz") freq.resize(freq.size() - 3);
    e.frequency_mhz = whole_in(tool_decimal(freq), FREQUENCY_MHZ_MIN, FREQUENCY_MHZ_MAX);
  }
  return within_bounds(e);
}

LinkEvidence parse_netsh_evidence(std::string_view text) {
  NetshBlock last, current;
  const auto close_block = [&] {
    if (current.any) last = current;
    current = {};
  };
  for (std::string_view raw : split_at(text, '\n')) {
    const std::string line = trim_text(raw);
    if (line.empty()) {
      close_block();
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::optional<NetshField> field = netsh_field(trim_text(std::string_view(line).substr(0, colon)));
    if (!field) continue;
    const std::string_view value = std::string_view(line).substr(colon + 1);
    const std::optional<double> number = tool_decimal(value);
    switch (*field) {
      case NetshField::Band:
        current.band = band_value(value);
        break;
      case NetshField::Channel:
        current.e.channel = number && *number == std::floor(*number)
                                ? whole_in(number, CHANNEL_MIN, CHANNEL_MAX)
                                : std::nullopt;
        break;
      case NetshField::ReceiveRate:
        current.e.rx_rate_mbps = number;
        break;
      case NetshField::TransmitRate:
        current.e.tx_rate_mbps = number;
        break;
      case NetshField::Rssi:
        current.e.signal_dbm = whole_in(number, SIGNAL_DBM_MIN, SIGNAL_DBM_MAX);
        break;
    }
    current.any = current.any || netsh_record(current) != LinkEvidence{};
  }
  close_block();
  return netsh_record(last);
}

LinkEvidence parse_system_profiler_evidence(std::string_view text) {
  LinkEvidence e;
  std::optional<WifiBand> band;
  bool ht = false;
  std::optional<int> mcs_index;
  // The current network's block: from the heading's next line (the network's
  // name) while lines are indented deeper than that name.
  bool in_block = false, named = false;
  std::size_t name_indent = 0;
  for (std::string_view raw : split_at(text, '\n')) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = trim_text(raw);
    if (line.empty()) continue;
    if (line == "Current Network Information:") {
      in_block = true;
      named = false;
      continue;
    }
    if (!in_block) continue;
    const std::size_t indent = indent_of(raw);
    if (!named) {
      name_indent = indent;
      named = true;
      continue;
    }
    if (indent <= name_indent || line == "Other Local Wi-Fi Networks:") {
      in_block = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string label = trim_text(std::string_view(line).substr(0, colon));
    const std::string_view value = std::string_view(line).substr(colon + 1);
    if (label == "PHY Mode") {
      ht = trim_text(value) == "802.11n";
    } else if (label == "Channel") {
      const ProfilerChannel c = profiler_channel(value);
      e.channel = c.channel;
      e.channel_width_mhz = c.width_mhz;
      band = c.band;
    } else if (label == "Signal / Noise") {
      const std::vector<std::string_view> parts = split_at(value, '/');
      e.signal_dbm = whole_in(dbm_value(parts[0]), SIGNAL_DBM_MIN, SIGNAL_DBM_MAX);
      e.noise_dbm =
          parts.size() == 2 ? whole_in(dbm_value(parts[1]), SIGNAL_DBM_MIN, SIGNAL_DBM_MAX) : std::nullopt;
    } else if (label == "Transmit Rate") {
      e.tx_rate_mbps = tool_decimal(value);
    } else if (label == "MCS Index") {
      const std::optional<double> n = tool_decimal(value);
      mcs_index = n && *n == std::floor(*n) ? whole_in(n, 0, 1000) : std::nullopt;
    }
  }
  if (band && e.channel) e.frequency_mhz = frequency_from_channel(*band, *e.channel);
  if (mcs_index) {
    if (ht) {
      const McsStreams s = ht_index(*mcs_index);
      e.mcs = s.mcs;
      e.spatial_streams = s.streams;
    } else {
      e.mcs = mcs_index;
    }
  }
  return within_bounds(e);
}

}  // namespace lumora
