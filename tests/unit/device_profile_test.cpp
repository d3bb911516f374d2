// Device profile: the Wi-Fi standard from captured netsh, system_profiler and
// iw output, the profile's facts and the hardware-relative score.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "device_profile.h"
#include "numtext.h"
#include "platform/run_command.h"
#include "platform/wifi_tools.h"
#include "report.h"
#include "canned_tools.h"

namespace lumora {
namespace {

using testing::fixture;

TEST(WifiStandardNetsh, RadioTypeOfCapturedInterfaces) {
  const struct {
    const char* name;
    std::string text;
    const char* standard;
  } cases[] = {
      {"802.11ax, CRLF", fixture("netsh/connected_ax_win11.txt"), "802.11ax"},
      {"802.11ac", fixture("netsh/connected_ac_win10.txt"), "802.11ac"},
      {"802.11n", fixture("netsh/colon_name_n.txt"), "802.11n"},
      // The adapter's description names 802.11ac, but there is no Radio type.
      {"disconnected", fixture("netsh/disconnected.txt"), "unknown"},
      {"two interfaces: the first Radio type", fixture("netsh/two_interfaces.txt"), "802.11ax"},
      {"empty output", "", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(wifi_standard_from_netsh(c.text), c.standard) << c.name;
}

TEST(WifiStandardNetsh, TokensAndPatternRules) {
  const struct {
    const char* name;
    const char* text;
    const char* standard;
  } cases[] = {
      {"token with 6 but neither ax nor ac", "    Radio type             : Wi-Fi 6E\r\n", "802.11ax"},
      {"Wi-Fi 7 token has no detection", "    Radio type             : 802.11be\r\n", "unknown"},
      {"802.11g", "    Radio type             : 802.11g\r\n", "unknown"},
      {"upper case token", "    Radio type             : 802.11AC\r\n", "802.11ac"},
      // The trailing CR is captured and trimmed: it never reaches the token.
      {"CR at the end of the text", "    Radio type             : \r", "unknown"},
      // "\s" crosses line breaks: an empty value takes the next line's text.
      {"value on the next line", "    Radio type             :\r\n        802.11ac\r\n", "802.11ac"},
      {"empty value reads on into the next label",
       "    Radio type             : \r\n    Authentication         : WPA2-Personal\r\n", "802.11n"},
      // "." stops only at LF: a lone CR inside the value does not end it.
      {"lone CR inside the value", "    Radio type             : 802.11\rac\n", "802.11ac"},
      {"value ends at LF", "    Radio type             : 802.11\nac\n", "unknown"},
      {"tab before the colon", "Radio type\t: 802.11n\n", "802.11n"},
      // Without the English label, the value that starts with 802.11 is the
      // radio type (any display language).
      {"label in another case or language", "    radio type             : 802.11ax\r\n", "802.11ax"},
      {"label without a colon", "    Radio type 802.11ax\r\n", "unknown"},
      {"first match wins", "Radio type : 802.11n\r\nRadio type : 802.11ax\r\n", "802.11n"},
  };
  for (const auto& c : cases) EXPECT_EQ(wifi_standard_from_netsh(c.text), c.standard) << c.name;
}

TEST(WifiStandardSystemProfiler, PhyModeOfCapturedReports) {
  const struct {
    const char* name;
    std::string text;
    const char* standard;
  } cases[] = {
      {"802.11ax, current network first", fixture("system_profiler/connected_ax_with_others.txt"),
       "802.11ax"},
      {"802.11n", fixture("system_profiler/connected_n_colon_name.txt"), "802.11n"},
      // "Supported PHY Modes: 802.11 a/b/g/n/ac/ax" is not a "PHY Mode:" line.
      {"wi-fi off lists only the supported modes", fixture("system_profiler/wifi_off.txt"), "unknown"},
      {"802.11ac", "              PHY Mode: 802.11ac\n", "802.11ac"},
      {"802.11be", "              PHY Mode: 802.11be\n", "unknown"},
      // There is no "6" test on macOS.
      {"token with 6", "              PHY Mode: Wi-Fi 6E\n", "unknown"},
      {"value on the next line", "PHY Mode:\n  802.11ac\n", "802.11ac"},
      {"empty output", "", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(wifi_standard_from_system_profiler(c.text), c.standard) << c.name;
}

TEST(WifiStandardIw, ModulationOfCapturedLinks) {
  const struct {
    const char* file;
    const char* standard;
  } cases[] = {
      // EHT-MCS contains "MCS": Wi-Fi 7 must not pass for 802.11n.
      {"iw/link_eht.txt", "unknown"},
      {"iw/link_he.txt", "802.11ax"},
      {"iw/link_vht.txt", "802.11ac"},
      {"iw/link_ht.txt", "802.11n"},
      {"iw/link_legacy.txt", "unknown"},
      {"iw/link_not_connected.txt", "unknown"},
      // The SSID "THE LAB" holds "HE ": only the rate lines count.
      {"iw/link_vht_ssid_the_lab.txt", "802.11ac"},
  };
  for (const auto& c : cases) EXPECT_EQ(wifi_standard_from_iw_link(fixture(c.file)), c.standard) << c.file;
  EXPECT_EQ(wifi_standard_from_iw_link(""), "unknown");
}

// Answers each command from a table keyed by its shell line or its joined
// argument vector, and records what was asked.
struct CannedTools {
  std::vector<std::pair<std::string, std::optional<std::string>>> replies;
  std::vector<Command> calls;
  static std::string key(const Command& c) {
    if (!c.shell_line.empty()) return c.shell_line;
    std::string k;
    for (const std::string& a : c.argv) k += (k.empty() ? "" : " ") + a;
    return k;
  }
  CommandRunner runner() {
    return [this](const Command& c) -> Result<std::string> {
      calls.push_back(c);
      for (const auto& [k, reply] : replies) {
        if (k == key(c)) return testing::canned_reply(reply);
      }
      return testing::tool_missing();
    };
  }
};

TEST(GetWifiStandard, EachOsAsksItsToolWithFiveSecondsAndLenientUtf8) {
  const struct {
    const char* os;
    std::vector<std::pair<std::string, std::optional<std::string>>> replies;
    std::vector<std::string> asked;
    const char* standard;
  } cases[] = {
      {"Windows",
       {{NETSH_SHOW_INTERFACES, fixture("netsh/connected_ac_win10.txt")}},
       {NETSH_SHOW_INTERFACES},
       "802.11ac"},
      {"Darwin",
       {{SYSTEM_PROFILER_AIRPORT, fixture("system_profiler/connected_ax_with_others.txt")}},
       {SYSTEM_PROFILER_AIRPORT},
       "802.11ax"},
      {"Linux",
       {{IW_INTERFACE_NAMES, "wlp2s0\nwlx503eaa010203\n"}, {"iw dev wlp2s0 link", fixture("iw/link_he.txt")}},
       {IW_INTERFACE_NAMES, "iw dev wlp2s0 link"},
       "802.11ax"},
      {"Linux", {{IW_INTERFACE_NAMES, "  \n"}}, {IW_INTERFACE_NAMES}, "unknown"},
      {"Linux", {}, {IW_INTERFACE_NAMES}, "unknown"},  // listing failed
      {"Linux", {{IW_INTERFACE_NAMES, "wlp2s0\n"}}, {IW_INTERFACE_NAMES, "iw dev wlp2s0 link"}, "unknown"},
      {"Linux",
       {{IW_INTERFACE_NAMES, "wlp2s0\n"}, {"iw dev wlp2s0 link", fixture("iw/link_eht.txt")}},
       {IW_INTERFACE_NAMES, "iw dev wlp2s0 link"},
       "unknown"},
      {"Windows", {}, {NETSH_SHOW_INTERFACES}, "unknown"},
      {"FreeBSD", {}, {}, "unknown"},
  };
  for (const auto& c : cases) {
    CannedTools tools;
    tools.replies = c.replies;
    EXPECT_EQ(get_wifi_standard(tools.runner(), c.os), c.standard) << c.os;
    std::vector<std::string> asked;
    for (const Command& cmd : tools.calls) {
      asked.push_back(CannedTools::key(cmd));
      EXPECT_EQ(cmd.time_limit_s, 5.0) << c.os;
      EXPECT_EQ(cmd.decoding, Decoding::Utf8Lenient) << c.os;
      EXPECT_TRUE(cmd.nonzero_is_failure) << c.os;
      EXPECT_FALSE(cmd.capture_stderr) << c.os;
    }
    EXPECT_EQ(asked, c.asked) << c.os;
  }
}

TEST(GetWifiStandard, InterfaceNameGoesAsOneArgumentWithoutAShell) {
  CannedTools tools;
  tools.replies = {{IW_INTERFACE_NAMES, "wl;touch x\nwlan1\n"}};
  get_wifi_standard(tools.runner(), "Linux");
  ASSERT_EQ(tools.calls.size(), 2u);
  EXPECT_TRUE(tools.calls[1].shell_line.empty());
  EXPECT_EQ(tools.calls[1].argv, (std::vector<std::string>{"iw", "dev", "wl;touch x", "link"}));
}

OsFacts fake_facts(std::vector<std::string>* order, std::optional<std::uint64_t> memory, std::string os,
                   std::optional<unsigned> cores) {
  OsFacts f;
  f.memory_bytes = [=] {
    order->push_back("memory");
    return memory;
  };
  f.os_family = [=] {
    order->push_back("os");
    return os;
  };
  f.logical_processors = [=] {
    order->push_back("cores");
    return cores;
  };
  return f;
}

TEST(GetDeviceProfile, FactsInOrderThenTheStandard) {
  std::vector<std::string> order;
  CannedTools tools;
  tools.replies = {{IW_INTERFACE_NAMES, "wlp2s0\n"}, {"iw dev wlp2s0 link", fixture("iw/link_vht.txt")}};
  const CommandRunner canned = tools.runner();
  const CommandRunner run = [&](const Command& c) {
    order.push_back("tool");
    return canned(c);
  };
  const DeviceProfile p = get_device_profile(run, fake_facts(&order, 16ull << 30, "Linux", 8u));
  EXPECT_EQ(order, (std::vector<std::string>{"memory", "os", "cores", "tool", "tool"}));
  EXPECT_EQ(p.os, "Linux");
  EXPECT_EQ(p.cpu_cores, 8);
  EXPECT_EQ(p.ram_gb, 16);
  EXPECT_EQ(p.wifi_standard, "802.11ac");
}

TEST(GetDeviceProfile, MemoryRoundsTiesToEvenAndAbsentFactsStayAbsent) {
  constexpr std::uint64_t GIB = 1ull << 30;
  const struct {
    const char* name;
    std::optional<std::uint64_t> memory;
    std::optional<long long> ram_gb;
  } cases[] = {
      {"16 GiB", 16 * GIB, 16},
      {"7.5 GiB", 7 * GIB + GIB / 2, 8},
      {"8.5 GiB", 8 * GIB + GIB / 2, 8},
      {"a byte over 8.5 GiB", 8 * GIB + GIB / 2 + 1, 9},
      {"a byte under 7.5 GiB", 7 * GIB + GIB / 2 - 1, 7},
      {"0.5 GiB", GIB / 2, 0},
      {"15.6 GiB usable of 16", 16'749'641'728ull, 16},
      {"unreadable", std::nullopt, std::nullopt},
  };
  const CommandRunner none = [](const Command&) { return Result<std::string>(testing::tool_missing()); };
  for (const auto& c : cases) {
    std::vector<std::string> order;
    EXPECT_EQ(get_device_profile(none, fake_facts(&order, c.memory, "Linux", 4u)).ram_gb, c.ram_gb) << c.name;
  }
  std::vector<std::string> order;
  const DeviceProfile p = get_device_profile(none, fake_facts(&order, std::nullopt, "", 0u));
  EXPECT_FALSE(p.cpu_cores.has_value());  // 0 processors is unknown
  EXPECT_EQ(p.os, "");
  EXPECT_EQ(p.wifi_standard, "unknown");
  EXPECT_FALSE(get_device_profile(none, fake_facts(&order, GIB, "Linux", std::nullopt)).cpu_cores);
  EXPECT_EQ(get_device_profile(none, OsFacts{}).os, "");  // no facts at all
}

TEST(AdjustedDownloadScore, AgainstEachCeiling) {
  const struct {
    double mbps;
    const char* standard;
    double floor;
    std::optional<double> adjusted;
  } cases[] = {
      {45.67, "802.11n", 0, 30.4},
      {45.67, "802.11ac", 0, 10.5},
      {45.67, "802.11ax", 0, 7.6},
      {45.67, "802.11be", 0, 4.6},
      {700, "802.11ax", 0, 100.0},
      {-3, "802.11n", 0, 0.0},
      {100, "802.11ax", 50, 9.1},
      {45.67, "unknown", 0, std::nullopt},
      {45.67, "802.11g", 0, std::nullopt},
      {45.67, "802.11n", 150, std::nullopt},  // ceiling equal to the floor: no range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adjusted_download_score(c.mbps, c.standard, c.floor), c.adjusted)
        << c.mbps << " on " << c.standard << " floor " << c.floor;
  }
}

TEST(RelativeScore, DeviceStageExamplesAndTheReportLine) {
  const MetricValues sub = {22.8, 10.5, 97.0, 100, 100};
  const MetricValues raw = {45.67, 10.5, 20.0, 0.0, 0.0};
  const struct {
    const char* standard;
    std::optional<double> score_adjusted;
    const char* line;
  } cases[] = {
      {"802.11n", 56.8, "  (Relative to your 802.11n adapter: 56.8/100)"},
      {"802.11ac", 49.9, "  (Relative to your 802.11ac adapter: 49.9/100)"},
      {"802.11ax", 48.9, "  (Relative to your 802.11ax adapter: 48.9/100)"},
      {"unknown", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<double> adjusted = relative_score(sub, raw[DOWNLOAD], c.standard);
    EXPECT_EQ(adjusted, c.score_adjusted) << c.standard;
    const std::vector<std::string> lines =
        report_lines(raw, sub, weighted_total(sub), grade(weighted_total(sub)), adjusted, c.standard);
    std::vector<std::string> relative;
    for (const std::string& l : lines) {
      if (l.find("Relative to your") != std::string::npos) relative.push_back(l);
    }
    EXPECT_EQ(relative, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.standard;
  }
  EXPECT_EQ(weighted_total(sub), 54.2);  // the absolute score is untouched
}

}  // namespace
}  // namespace lumora
