// The link's evidence: what the operating system's Wi-Fi tool already prints
// about the Wi-Fi hop (signal and noise in dBm, frequency, channel and width,
// the PHY rates, MCS and spatial streams), read from the same text the link
// stage reads. The readers are pure; none of them changes the link record of
// link.h or the Wi-Fi standard detection.
#pragma once
#include <optional>
#include <string_view>

namespace lumora {

// Each member is absent when the tool did not print it, or printed a value
// outside the bounds below (a value out of bounds is no value). Nothing is
// computed from anything else, except frequency_mhz from a band and channel
// where the tool prints only those (frequency_from_channel).
struct LinkEvidence {
  std::optional<int> signal_dbm;         // whole dBm, SIGNAL_DBM_MIN..SIGNAL_DBM_MAX
  std::optional<int> noise_dbm;          // the same bounds
  std::optional<int> frequency_mhz;      // FREQUENCY_MHZ_MIN..FREQUENCY_MHZ_MAX
  std::optional<int> channel;            // CHANNEL_MIN..CHANNEL_MAX
  std::optional<int> channel_width_mhz;  // one of CHANNEL_WIDTHS_MHZ
  std::optional<double> rx_rate_mbps;    // PHY rate, download direction, one decimal, 0..RATE_MBPS_MAX
  std::optional<double> tx_rate_mbps;    // PHY rate, upload direction, the same
  std::optional<int> mcs;                // MCS_MIN..MCS_MAX (an HT index is sent as n % 8)
  std::optional<int> spatial_streams;    // STREAMS_MIN..STREAMS_MAX

  friend bool operator==(const LinkEvidence&, const LinkEvidence&) = default;
};

inline constexpr int SIGNAL_DBM_MIN = -120, SIGNAL_DBM_MAX = 0;
inline constexpr int FREQUENCY_MHZ_MIN = 2400, FREQUENCY_MHZ_MAX = 7300;
inline constexpr int CHANNEL_MIN = 1, CHANNEL_MAX = 233;
inline constexpr int CHANNEL_WIDTHS_MHZ[] = {20, 40, 80, 160, 320};
inline constexpr double RATE_MBPS_MAX = 100000;
inline constexpr int MCS_MIN = 0, MCS_MAX = 15;
inline constexpr int STREAMS_MIN = 1, STREAMS_MAX = 16;

// `e` with every member outside its bounds made absent and the rates rounded
// to one decimal (round_to). Every reader below returns its record through it.
LinkEvidence within_bounds(LinkEvidence e);

enum class WifiBand { GHz2_4, GHz5, GHz6 };

// The standard channel plan: 2.4 GHz channels 1-13 -> 2407 + 5n and 14 ->
// 2484; 5 GHz -> 5000 + 5n; 6 GHz channel 2 -> 5935, others 5950 + 5n.
// Absent for a channel outside CHANNEL_MIN..CHANNEL_MAX, a 2.4 GHz channel
// above 14, and a frequency outside the bounds.
std::optional<int> frequency_from_channel(WifiBand band, int channel);

// The band a frequency lies in: 2400-2500 MHz, 4900-5924 MHz (5 GHz channels
// end at 5885), 5925-7125 MHz; absent for anything else.
std::optional<WifiBand> band_of_frequency(int frequency_mhz);

// "2.4 GHz", "5 GHz", "6 GHz".
std::string_view band_text(WifiBand band);

// iw dev IF link. "signal: -57 dBm" (the first number), "freq: 5180" or
// "freq: 5180.0" (rounded to whole MHz), "rx bitrate:" / "tx bitrate:" (the
// rate in MBit/s, then its tokens). mcs, spatial_streams and the width come
// from the rx rate, or from the tx rate where only it is printed: "MCS n"
// (HT, n 0..76: n % 8 with n / 8 + 1 streams), "VHT-MCS", "HE-MCS", "EHT-MCS",
// "VHT-NSS", "HE-NSS", "EHT-NSS", "NSS"; a width token "40MHz", "80MHz",
// "160MHz", "320MHz" ("80P80MHz" counts as 160, any case of "MHz"); a rate
// without a width token is 20 MHz. No channel: iw link prints none.
// "Not connected." or any other text gives an empty record.
LinkEvidence parse_iw_link_evidence(std::string_view text);

// nmcli -t -f active,chan,freq dev wifi: the last active line ("yes:..."),
// as parse_nmcli's record is the last one's, gives channel and frequency_mhz
// ("5180 MHz" or "5180"); fields split at unescaped ":" as parse_nmcli does.
// Only these two members are ever set.
LinkEvidence parse_nmcli_channel(std::string_view text);

// netsh wlan show interfaces, decoded text: each "label : value" line is read
// by its label (the text before the first ":", trimmed), looked up in a table
// per display language (NETSH_LABELS); an unknown label gives nothing.
// Members: "Band" with "Channel" (frequency from the channel plan), "Channel",
// "Receive rate (Mbps)" (rx), "Transmit rate (Mbps)" (tx), "Rssi" (signal
// dBm, where the build prints it). Values are bare numbers, "." or ","
// decimal. With several interface blocks (split at blank lines) the last
// block that gives any member is the record, as the link record's later
// interface wins.
LinkEvidence parse_netsh_evidence(std::string_view text);

// system_profiler SPAirPortDataType: only the block under "Current Network
// Information:" (the lines indented deeper than that heading's name, up to
// "Other Local Wi-Fi Networks:"), so another network's figures never count,
// and whether or not the name and BSSID are "<redacted>". "Channel: 149
// (5GHz, 80MHz)" -> channel, width and, with the band, the frequency;
// "Signal / Noise: -54 dBm / -93 dBm"; "Transmit Rate: 573" -> tx rate;
// "MCS Index: 11" -> mcs, of the transmit rate (the only one printed); with
// "PHY Mode: 802.11n" the index is HT's (n % 8, n / 8 + 1 streams).
LinkEvidence parse_system_profiler_evidence(std::string_view text);

}  // namespace lumora
