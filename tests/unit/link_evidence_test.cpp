// The link's evidence: iw, nmcli, netsh and system_profiler captures read to
// records, the bounds every value passes, and the channel plan.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "fixture.h"
#include "link.h"
#include "link_evidence.h"

namespace lumora {

// Readable failures: every member, "-" where absent.
void PrintTo(const LinkEvidence& e, std::ostream* os) {
  const auto put = [&](const char* name, const auto& v) {
    *os << name << "=";
    if (v) {
      *os << *v;
    } else {
      *os << "-";
    }
    *os << " ";
  };
  put("signal", e.signal_dbm);
  put("noise", e.noise_dbm);
  put("freq", e.frequency_mhz);
  put("chan", e.channel);
  put("width", e.channel_width_mhz);
  put("rx", e.rx_rate_mbps);
  put("tx", e.tx_rate_mbps);
  put("mcs", e.mcs);
  put("nss", e.spatial_streams);
}

namespace {

using std::nullopt;
using testing::fixture;

// Members in the record's order.
LinkEvidence ev(std::optional<int> signal, std::optional<int> noise, std::optional<int> freq,
                std::optional<int> chan, std::optional<int> width, std::optional<double> rx,
                std::optional<double> tx, std::optional<int> mcs, std::optional<int> nss) {
  return {signal, noise, freq, chan, width, rx, tx, mcs, nss};
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Case {
  const char* name;
  std::string text;
  LinkEvidence want;
};

// Wi-Fi 4 to 7 adapters, iw 5.x ("freq: 5600") and 6.x ("freq: 5180.0").
TEST(IwLinkEvidence, CapturedLinks) {
  const Case cases[] = {
      {"wi-fi 6, iw 5.x", fixture("iw/link_he_iw5.txt"),
       ev(-61, nullopt, 5600, nullopt, 80, 720.6, 960.7, 7, 2)},
      {"wi-fi 5, iw 6.x frequency with a decimal", fixture("iw/link_vht_iw6.txt"),
       ev(-57, nullopt, 5180, nullopt, 80, 585.0, 866.7, 7, 2)},
      {"wi-fi 6e, 6 GHz, 160 MHz", fixture("iw/link_he_6ghz_160.txt"),
       ev(-63, nullopt, 6115, nullopt, 160, 1729.4, 2401.9, 8, 2)},
      {"wi-fi 7, 320 MHz EHT", fixture("iw/link_eht_320.txt"),
       ev(-49, nullopt, 5975, nullopt, 320, 5764.6, 3459.3, 13, 2)},
      {"wi-fi 7, 160 MHz EHT", fixture("iw/link_eht.txt"),
       ev(-54, nullopt, 5220, nullopt, 160, 2882.4, 2594.1, 13, 2)},
      // HT: MCS 15 is MCS 7 on two streams; no width token is 20 MHz.
      {"wi-fi 4, HT MCS 15", fixture("iw/link_ht.txt"),
       ev(-54, nullopt, 5220, nullopt, 20, 144.4, 130.0, 7, 2)},
      {"HT MCS 23 is MCS 7 on three streams", fixture("iw/link_ht_mcs23.txt"),
       ev(-35, nullopt, 2437, nullopt, 20, 195.0, 195.0, 7, 3)},
      // Only a tx rate: its MCS, streams and width stand in ("40Mhz" as printed).
      {"only a tx rate, HT MCS 15 at 40 MHz", fixture("iw/link_ht_mcs15_tx_only.txt"),
       ev(-31, nullopt, 5745, nullopt, 40, nullopt, 300.0, 7, 2)},
      {"legacy rates: 20 MHz, no MCS", fixture("iw/link_legacy.txt"),
       ev(-54, nullopt, 5220, nullopt, 20, 54.0, 54.0, nullopt, nullopt)},
      {"a driver that prints no bitrate", fixture("iw/link_no_bitrate.txt"),
       ev(-48, nullopt, 2412, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"disconnected", fixture("iw/link_not_connected.txt"), LinkEvidence{}},
      {"the interface list is no link report", fixture("iw/dev.txt"), LinkEvidence{}},
      {"empty", "", LinkEvidence{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iw_link_evidence(c.text), c.want) << c.name;
}

TEST(IwLinkEvidence, RateTokensAndOddLines) {
  const std::string head = "Connected to 8c:3b:ad:12:34:56 (on wlan0)\n\tfreq: 5180\n\tsignal: -60 dBm\n";
  const Case cases[] = {
      // The rx rate is an older one while the tx rate is HT: mcs of the rx rate.
      {"rx legacy, tx HT", head + "\trx bitrate: 24.0 MBit/s\n\ttx bitrate: 72.2 MBit/s MCS 7 short GI\n",
       ev(-60, nullopt, 5180, nullopt, 20, 24.0, 72.2, nullopt, nullopt)},
      {"80+80 is 160 MHz", head + "\trx bitrate: 1733.3 MBit/s VHT-MCS 9 80P80MHz short GI VHT-NSS 2\n",
       ev(-60, nullopt, 5180, nullopt, 160, 1733.3, nullopt, 9, 2)},
      {"a 10 MHz rate is no width we send", head + "\trx bitrate: 27.0 MBit/s 10MHz\n",
       ev(-60, nullopt, 5180, nullopt, nullopt, 27.0, nullopt, nullopt, nullopt)},
      {"signal with chains", "\tsignal: -42 [-45, -44] dBm\n",
       ev(-42, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"an unreadable rx rate leaves the tx rate's shape",
       head + "\trx bitrate: unknown\n\ttx bitrate: 433.3 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 1\n",
       ev(-60, nullopt, 5180, nullopt, 80, nullopt, 433.3, 9, 1)},
      {"an MCS without its number", head + "\trx bitrate: 6.5 MBit/s MCS\n",
       ev(-60, nullopt, 5180, nullopt, 20, 6.5, nullopt, nullopt, nullopt)},
      {"a later line overwrites", head + "\tsignal: -70 dBm\n",
       ev(-70, nullopt, 5180, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"CRLF line ends", "\tfreq: 2412\r\n\tsignal: -50 dBm\r\n",
       ev(-50, nullopt, 2412, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iw_link_evidence(c.text), c.want) << c.name;
}

// Every value outside what the upload sends is no value, at each bound.
TEST(LinkEvidenceBounds, OutOfBoundsIsAbsent) {
  const struct {
    const char* name;
    std::string line;
    LinkEvidence want;
  } cases[] = {
      {"signal at -120", "signal: -120 dBm",
       ev(-120, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"signal below -120", "signal: -121 dBm", LinkEvidence{}},
      {"signal above 0", "signal: 3 dBm", LinkEvidence{}},
      {"signal at 0", "signal: 0 dBm",
       ev(0, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"frequency below 2400", "freq: 2399", LinkEvidence{}},
      {"frequency at 7300", "freq: 7300",
       ev(nullopt, nullopt, 7300, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"frequency above 7300", "freq: 7301", LinkEvidence{}},
      {"sub-GHz frequency", "freq: 915.5", LinkEvidence{}},
      {"rate above 100000", "rx bitrate: 100000.1 MBit/s", LinkEvidence{}},
      {"rate rounded to one decimal", "rx bitrate: 1200.94 MBit/s 80MHz",
       ev(nullopt, nullopt, nullopt, nullopt, 80, 1200.9, nullopt, nullopt, nullopt)},
      {"rate at 100000", "rx bitrate: 100000 MBit/s",
       ev(nullopt, nullopt, nullopt, nullopt, 20, 100000.0, nullopt, nullopt, nullopt)},
      {"mcs above 15", "rx bitrate: 100.0 MBit/s HE-MCS 16 HE-NSS 1",
       ev(nullopt, nullopt, nullopt, nullopt, 20, 100.0, nullopt, nullopt, 1)},
      {"mcs 15 kept", "rx bitrate: 100.0 MBit/s EHT-MCS 15 EHT-NSS 1",
       ev(nullopt, nullopt, nullopt, nullopt, 20, 100.0, nullopt, 15, 1)},
      {"no streams", "rx bitrate: 100.0 MBit/s HE-MCS 3 HE-NSS 0",
       ev(nullopt, nullopt, nullopt, nullopt, 20, 100.0, nullopt, 3, nullopt)},
      {"17 streams", "rx bitrate: 100.0 MBit/s HE-MCS 3 HE-NSS 17",
       ev(nullopt, nullopt, nullopt, nullopt, 20, 100.0, nullopt, 3, nullopt)},
      // HT's last index, 76: MCS 4 on 10 streams; past it no index at all.
      {"HT index 76", "rx bitrate: 100.0 MBit/s MCS 76",
       ev(nullopt, nullopt, nullopt, nullopt, 20, 100.0, nullopt, 4, 10)},
      {"HT index 77", "rx bitrate: 100.0 MBit/s MCS 77",
       ev(nullopt, nullopt, nullopt, nullopt, 20, 100.0, nullopt, nullopt, nullopt)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iw_link_evidence("\t" + c.line + "\n"), c.want) << c.name;

  LinkEvidence wild{-130, 5, 9000, 0, 60, -1.0, 1e6, -1, 0};
  EXPECT_EQ(within_bounds(wild), LinkEvidence{});
  const LinkEvidence edges{-120, 0, 2400, 233, 320, 0.0, 100000.0, 0, 16};
  EXPECT_EQ(within_bounds(edges), edges);
  EXPECT_EQ(within_bounds(LinkEvidence{nullopt, nullopt, nullopt, 234, nullopt, nullopt, nullopt, 16, 17}),
            LinkEvidence{});
}

TEST(ChannelPlan, FrequencyFromBandAndChannel) {
  const struct {
    WifiBand band;
    int channel;
    std::optional<int> mhz;
  } cases[] = {
      {WifiBand::GHz2_4, 1, 2412},  {WifiBand::GHz2_4, 6, 2437},     {WifiBand::GHz2_4, 13, 2472},
      {WifiBand::GHz2_4, 14, 2484}, {WifiBand::GHz2_4, 15, nullopt}, {WifiBand::GHz5, 36, 5180},
      {WifiBand::GHz5, 149, 5745},  {WifiBand::GHz5, 177, 5885},     {WifiBand::GHz6, 1, 5955},
      {WifiBand::GHz6, 2, 5935},    {WifiBand::GHz6, 37, 6135},      {WifiBand::GHz6, 233, 7115},
      {WifiBand::GHz6, 0, nullopt}, {WifiBand::GHz6, 234, nullopt},  {WifiBand::GHz5, -4, nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frequency_from_channel(c.band, c.channel), c.mhz) << band_text(c.band) << " ch " << c.channel;

  const struct {
    int mhz;
    std::optional<WifiBand> band;
  } bands[] = {{2412, WifiBand::GHz2_4}, {2484, WifiBand::GHz2_4}, {5180, WifiBand::GHz5},
               {5885, WifiBand::GHz5},   {5935, WifiBand::GHz6},   {5955, WifiBand::GHz6},
               {7115, WifiBand::GHz6},   {3000, nullopt},          {7200, nullopt}};
  for (const auto& b : bands) EXPECT_EQ(band_of_frequency(b.mhz), b.band) << b.mhz;
}

TEST(NmcliChannel, ActiveNetworkOnly) {
  const Case cases[] = {
      {"connected", fixture("nmcli/channel_connected.txt"),
       ev(nullopt, nullopt, 5180, 36, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"6 GHz", fixture("nmcli/channel_6ghz.txt"),
       ev(nullopt, nullopt, 5975, 5, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"nothing active", fixture("nmcli/channel_none_active.txt"), LinkEvidence{}},
      // The list of today's link stage has no channel: it gives nothing.
      {"the ssid,signal,bssid list", fixture("nmcli/connected.txt"), LinkEvidence{}},
      {"a channel out of bounds", "yes:240:5180 MHz\n",
       ev(nullopt, nullopt, 5180, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"a line starting with yes that is not active", "yesterday:36:5180 MHz\n", LinkEvidence{}},
      {"a frequency without its unit", "yes:11:2462\n",
       ev(nullopt, nullopt, 2462, 11, nullopt, nullopt, nullopt, nullopt, nullopt)},
      // Two adapters connected: the later one, as the link record's.
      {"two active lines: the later one", "yes:36:5180 MHz\nno:1:2412 MHz\nyes:6:2437 MHz\n",
       ev(nullopt, nullopt, 2437, 6, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"a later active line without a channel", "yes:36:5180 MHz\nyes::2437 MHz\n",
       ev(nullopt, nullopt, 2437, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"empty", "", LinkEvidence{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nmcli_channel(c.text), c.want) << c.name;
}

// netsh by label: English and German Windows 10 and 11 (24H2 with Rssi and
// 6 GHz), other display languages by their own labels, an unknown label none.
TEST(NetshEvidence, CapturedInterfaces) {
  const Case cases[] = {
      {"windows 11 capture with Rssi", fixture("netsh/win11_rssi_capture.txt"),
       ev(-39, nullopt, 5180, 36, nullopt, 433.3, 433.3, nullopt, nullopt)},
      {"windows 11 24H2, 6 GHz, colocated APs not read", fixture("netsh/win11_24h2_6ghz_colocated.txt"),
       ev(-58, nullopt, 6135, 37, nullopt, 2402.0, 1729.0, nullopt, nullopt)},
      {"windows 11 24H2 German, 2,4 GHz and a comma decimal", fixture("netsh/win11_24h2_german_2ghz.txt"),
       ev(-79, nullopt, 2462, 11, nullopt, 144.4, 130.0, nullopt, nullopt)},
      {"windows 11 English without Rssi", fixture("netsh/connected_ax_win11.txt"),
       ev(nullopt, nullopt, 5220, 44, nullopt, 1201.0, 1201.0, nullopt, nullopt)},
      // Windows 10 prints no band: the channel alone gives no frequency.
      {"windows 10, no band line", fixture("netsh/connected_ac_win10.txt"),
       ev(nullopt, nullopt, nullopt, 100, nullopt, 866.7, 866.7, nullopt, nullopt)},
      {"windows 10 German, a decimal comma", fixture("netsh/win10_german.txt"),
       ev(nullopt, nullopt, nullopt, 100, nullopt, 866.7, 650.0, nullopt, nullopt)},
      {"german", fixture("netsh/windows_german.txt"),
       ev(nullopt, nullopt, 5220, 44, nullopt, 1201.0, 1201.0, nullopt, nullopt)},
      {"french", fixture("netsh/windows_french.txt"),
       ev(nullopt, nullopt, 5220, 44, nullopt, 1201.0, 1201.0, nullopt, nullopt)},
      {"spanish", fixture("netsh/windows_spanish.txt"),
       ev(nullopt, nullopt, 5220, 44, nullopt, 1201.0, 1201.0, nullopt, nullopt)},
      {"portuguese", fixture("netsh/windows_portuguese.txt"),
       ev(nullopt, nullopt, 5220, 44, nullopt, 1201.0, 1201.0, nullopt, nullopt)},
      {"italian", fixture("netsh/windows_italian.txt"),
       ev(nullopt, nullopt, 5220, 44, nullopt, 1201.0, 1201.0, nullopt, nullopt)},
      // No table for these labels: nothing is guessed from the bare numbers.
      {"japanese labels unknown", fixture("netsh/windows_japanese.txt"), LinkEvidence{}},
      {"chinese labels unknown", fixture("netsh/windows_chinese.txt"), LinkEvidence{}},
      {"disconnected", fixture("netsh/disconnected.txt"), LinkEvidence{}},
      {"location consent", fixture("netsh/location_consent_win11_24h2.txt"), LinkEvidence{}},
      {"two connected interfaces: the later one", fixture("netsh/two_interfaces.txt"),
       ev(nullopt, nullopt, 2437, 6, nullopt, 72.0, 72.0, nullopt, nullopt)},
      {"second interface disconnected: the first one",
       fixture("netsh/two_interfaces_second_disconnected.txt"),
       ev(nullopt, nullopt, 5180, 36, nullopt, 1201.0, 1201.0, nullopt, nullopt)},
      {"empty", "", LinkEvidence{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_netsh_evidence(c.text), c.want) << c.name;
}

TEST(NetshEvidence, ValuesByLabel) {
  const Case cases[] = {
      {"a label with another word after it is another label", "    Channel width          : 80\r\n",
       LinkEvidence{}},
      {"rssi out of bounds", "    Rssi                   : -130\r\n", LinkEvidence{}},
      {"rssi with a unit is no bare number", "    Rssi                   : -52 dBm\r\n", LinkEvidence{}},
      {"band without a channel gives nothing", "    Band                   : 5 GHz\r\n", LinkEvidence{}},
      {"an unknown band", "    Band                   : 60 GHz\r\n    Channel                : 2\r\n",
       ev(nullopt, nullopt, nullopt, 2, nullopt, nullopt, nullopt, nullopt, nullopt)},
      {"a fractional channel", "    Channel                : 36.5\r\n", LinkEvidence{}},
      {"rates with a comma", "    Empfangsrate (MBit/s)  : 866,7\r\n",
       ev(nullopt, nullopt, nullopt, nullopt, nullopt, 866.7, nullopt, nullopt, nullopt)},
      {"a negative rate", "    Receive rate (Mbps)    : -1\r\n", LinkEvidence{}},
      // The signal percentage is the link record's, never turned into dBm here.
      {"signal percentage is not read", "    Signal                 : 92%\r\n", LinkEvidence{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_netsh_evidence(c.text), c.want) << c.name;
}

// system_profiler on macOS 13 to 15, named and redacted: only the current
// network's block counts.
TEST(SystemProfilerEvidence, CapturedReports) {
  const Case cases[] = {
      {"macos 15, other networks listed", fixture("system_profiler/connected_ax_with_others.txt"),
       ev(-67, -92, 5745, 149, 80, nullopt, 573.0, 11, nullopt)},
      {"macos 15 redacted name and BSSID", fixture("system_profiler/redacted_macos15.txt"),
       ev(-67, -92, 5745, 149, 80, nullopt, 573.0, 11, nullopt)},
      {"macos 15 redacted BSSID value", fixture("system_profiler/redacted_bssid_value.txt"),
       ev(-67, -92, 5745, 149, 80, nullopt, 573.0, 11, nullopt)},
      {"macos 14, 6 GHz, redacted", fixture("system_profiler/macos14_6ghz_redacted.txt"),
       ev(-58, -95, 6135, 37, 160, nullopt, 2161.0, 9, nullopt)},
      {"macos 13, 802.11ac", fixture("system_profiler/macos13_ac.txt"),
       ev(-71, -90, 5220, 44, 80, nullopt, 351.0, 4, nullopt)},
      // 802.11n: MCS Index 15 is MCS 7 on two streams; no band, no frequency.
      {"802.11n, channel without band", fixture("system_profiler/connected_n_colon_name.txt"),
       ev(-67, -91, nullopt, 6, nullopt, nullopt, 130.0, 7, 2)},
      {"wi-fi off", fixture("system_profiler/wifi_off.txt"), LinkEvidence{}},
      {"empty", "", LinkEvidence{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_system_profiler_evidence(c.text), c.want) << c.name;
}

TEST(SystemProfilerEvidence, OtherNetworksNeverCount) {
  const std::string with_others = fixture("system_profiler/connected_ax_with_others.txt");
  // Without its own signal line the current network has no signal, though
  // the networks below it have theirs.
  const std::string no_signal =
      replaced(with_others, "              Signal / Noise: -67 dBm / -92 dBm\n", "");
  EXPECT_EQ(parse_system_profiler_evidence(no_signal),
            ev(nullopt, nullopt, 5745, 149, 80, nullopt, 573.0, 11, nullopt));
  // Not connected: only other networks are listed.
  const std::string others_only =
      replaced(with_others,
               with_others.substr(with_others.find("          Current Network Information:"),
                                  with_others.find("          Other Local Wi-Fi Networks:") -
                                      with_others.find("          Current Network Information:")),
               "");
  EXPECT_EQ(parse_system_profiler_evidence(others_only), LinkEvidence{});
  // The link record's header signal comes from its own reader, unchanged.
  EXPECT_EQ(parse_system_profiler(with_others).signal, "32%");
  // A noise out of bounds is absent, the signal kept.
  EXPECT_EQ(parse_system_profiler_evidence(replaced(with_others, "-92 dBm\n", "-130 dBm\n")).noise_dbm,
            nullopt);
  EXPECT_EQ(parse_system_profiler_evidence(replaced(with_others, "-92 dBm\n", "-130 dBm\n")).signal_dbm, -67);
}

}  // namespace
}  // namespace lumora
