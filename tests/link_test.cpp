// Link inspection: the netsh, system_profiler and nmcli readers on captured
// output, and the command each OS family runs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixture.h"
#include "link.h"
#include "platform/run_command.h"
#include "platform/wifi_tools.h"

namespace lumora {
namespace {

using testing::fixture;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Expect {
  std::string ssid;
  std::string signal;
  std::optional<std::string> bssid;
};

void expect_link(const LinkInfo& got, const Expect& want, const std::string& name) {
  EXPECT_EQ(got.ssid, want.ssid) << name;
  EXPECT_EQ(got.signal, want.signal) << name;
  EXPECT_EQ(got.bssid, want.bssid) << name;
}

const Expect NEUTRAL{"Unknown", "N/A", std::nullopt};

TEST(NetshReader, CapturedInterfaces) {
  const struct {
    const char* name;
    std::string text;
    Expect want;
  } cases[] = {
      {"windows 11, AP BSSID line, CRLF", fixture("netsh/connected_ax_win11.txt"),
       {"CampusNet", "92%", "8c:3b:ad:12:34:56"}},
      {"windows 10, BSSID line", fixture("netsh/connected_ac_win10.txt"),
       {"eduroam", "66%", "00:3a:7d:21:43:65"}},
      // The whole name, not the part before its own colon.
      {"name with a colon", fixture("netsh/colon_name_n.txt"),
       {"Lab: 3rd floor", "58%", "70:3a:0e:5b:6c:7d"}},
      {"disconnected", fixture("netsh/disconnected.txt"), NEUTRAL},
      {"two connected interfaces: the later one wins", fixture("netsh/two_interfaces.txt"),
       {"CampusGuest", "41%", "8c:3b:ad:12:34:57"}},
      {"second interface disconnected: the first one stays",
       fixture("netsh/two_interfaces_second_disconnected.txt"),
       {"CampusNet", "88%", "8c:3b:ad:12:34:56"}},
      {"address lower-cased, its colons kept", "    BSSID                  : 8C:3B:AD:12:34:56\r\n",
       {"Unknown", "N/A", "8c:3b:ad:12:34:56"}},
      // The signal keeps the between-first-and-second-colon rule.
      {"signal cut at a second colon", "    Signal                 : 50%: weak\r\n",
       {"Unknown", "50%", std::nullopt}},
      {"SSID line without a colon ends the parse",
       "    SSID                   : CampusNet\r\n    SSID\r\n    Signal                 : 50%\r\n",
       {"CampusNet", "N/A", std::nullopt}},
      {"empty output", "", NEUTRAL},
  };
  for (const auto& c : cases) expect_link(parse_netsh_interfaces(c.text), c.want, c.name);
}

TEST(SystemProfilerReader, CapturedReports) {
  const struct {
    const char* name;
    std::string text;
    Expect want;
  } cases[] = {
      // The other local networks' Signal / Noise lines come later and
      // overwrite the current network's -67 dBm (66%); they list no BSSID.
      {"current network then other networks", fixture("system_profiler/connected_ax_with_others.txt"),
       {"CampusNet", "32%", "8c:3b:ad:12:34:56"}},  // eduroam, -84 dBm
      // Only the heading's closing colon goes.
      {"name with a colon", fixture("system_profiler/connected_n_colon_name.txt"),
       {"Lab: 3rd floor", "66%", "70:3a:0e:5b:6c:7d"}},
      {"wi-fi off", fixture("system_profiler/wifi_off.txt"), NEUTRAL},
      {"no name line after the heading: nothing taken",
       "Current Network Information:\n  Network Type: Infrastructure\n", NEUTRAL},
      {"heading on the last line", "Current Network Information:\n", NEUTRAL},
      {"address lower-cased", "BSSID: 8C:3B:AD:12:34:56\n", {"Unknown", "N/A", "8c:3b:ad:12:34:56"}},
      {"a level that is not a whole number ends the parse",
       "Current Network Information:\n  CampusNet:\n    Signal / Noise: n/a\n    BSSID: 8c:3b:ad:12:34:56\n",
       {"CampusNet", "N/A", std::nullopt}},
      {"empty output", "", NEUTRAL},
  };
  for (const auto& c : cases) expect_link(parse_system_profiler(c.text), c.want, c.name);
}

TEST(SystemProfilerReader, SignalQualityFromDbm) {
  // 2 x (dBm + 100), limited to 0..100.
  const std::string report = fixture("system_profiler/connected_n_colon_name.txt");
  const struct {
    const char* level;
    const char* signal;
  } cases[] = {{"-30", "100%"}, {"-50", "100%"}, {"-51", "98%"}, {"-67", "66%"},
               {"-100", "0%"},  {"-110", "0%"},  {"-99", "2%"}};
  for (const auto& c : cases) {
    const std::string text = replaced(report, "Signal / Noise: -67 dBm", std::string("Signal / Noise: ") + c.level + " dBm");
    EXPECT_EQ(parse_system_profiler(text).signal, c.signal) << c.level;
  }
}

TEST(NmcliReader, TerseListings) {
  const struct {
    const char* name;
    std::string text;
    Expect want;
  } cases[] = {
      // Escaped colons: the whole address, never "8c\".
      {"several networks, one active", fixture("nmcli/connected.txt"),
       {"CampusNet", "72%", "8c:3b:ad:12:34:56"}},
      {"active name with a colon", fixture("nmcli/colon_name_active.txt"),
       {"Lab: 3rd floor", "58%", "70:3a:0e:5b:6c:7d"}},
      {"none active", fixture("nmcli/none_active.txt"), NEUTRAL},
      {"escaped backslash", "yes:Dorm\\\\Net:31:A4\\:2B\\:B0\\:C1\\:D2\\:E3\n",
       {"Dorm\\Net", "31%", "a4:2b:b0:c1:d2:e3"}},
      // "\\" then ":" is a backslash ending the name, then a separator.
      {"escaped backslash before a separator", "yes:Dorm\\\\:31:A4\\:2B\\:B0\\:C1\\:D2\\:E3\n",
       {"Dorm\\", "31%", "a4:2b:b0:c1:d2:e3"}},
      {"hidden network", "yes::40:7A\\:11\\:22\\:33\\:44\\:55\n", {"", "40%", "7a:11:22:33:44:55"}},
      {"no address field", "yes:CampusNet:72\n", {"CampusNet", "72%", std::nullopt}},
      {"two active lines: the later one wins",
       "yes:CampusNet:72:8C\\:3B\\:AD\\:12\\:34\\:56\nyes:CampusGuest:40:8C\\:3B\\:AD\\:12\\:34\\:57\n",
       {"CampusGuest", "40%", "8c:3b:ad:12:34:57"}},
      {"a line without the signal ends the parse",
       "yes:CampusNet\nyes:CampusGuest:40:8C\\:3B\\:AD\\:12\\:34\\:57\n", {"CampusNet", "N/A", std::nullopt}},
      {"empty output", "", NEUTRAL},
  };
  for (const auto& c : cases) expect_link(parse_nmcli(c.text), c.want, c.name);
}

TEST(TrimText, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(trim_text(" \t CampusNet\r\n"), "CampusNet");
  EXPECT_EQ(trim_text("\xC2\xA0" "Caf\xC3\xA9\xE3\x80\x80"), "Caf\xC3\xA9");  // NBSP, ideographic space
  EXPECT_EQ(trim_text("a b"), "a b");
  EXPECT_EQ(trim_text(" \r\n"), "");
  EXPECT_EQ(trim_text("\xC3\xA0"), "\xC3\xA0");  // a-grave ends in A0 but is no space
}

// A runner that records each command and answers from a fixed reply.
struct Recorder {
  std::vector<Command> calls;
  std::optional<std::string> reply;
  CommandRunner runner() {
    return [this](const Command& c) {
      calls.push_back(c);
      return reply;
    };
  }
};

TEST(GetSignalInfo, EachOsRunsItsToolAndReadsIt) {
  const struct {
    const char* os;
    const char* shell_line;
    Decoding decoding;
    std::string reply;
    Expect want;
  } cases[] = {
      {"Windows", NETSH_SHOW_INTERFACES, Decoding::Cp1252Strict, fixture("netsh/connected_ax_win11.txt"),
       {"CampusNet", "92%", "8c:3b:ad:12:34:56"}},
      {"Darwin", SYSTEM_PROFILER_AIRPORT, Decoding::Utf8Strict,
       fixture("system_profiler/connected_n_colon_name.txt"), {"Lab: 3rd floor", "66%", "70:3a:0e:5b:6c:7d"}},
      {"Linux", NMCLI_WIFI_LIST, Decoding::Utf8Strict, fixture("nmcli/connected.txt"),
       {"CampusNet", "72%", "8c:3b:ad:12:34:56"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.reply = c.reply;
    expect_link(get_signal_info(rec.runner(), c.os), c.want, c.os);
    ASSERT_EQ(rec.calls.size(), 1u) << c.os;
    const Command& cmd = rec.calls[0];
    EXPECT_EQ(cmd.shell_line, c.shell_line) << c.os;
    EXPECT_EQ(cmd.decoding, c.decoding) << c.os;
    EXPECT_FALSE(cmd.time_limit_s.has_value()) << c.os;  // the link tools have no limit
    EXPECT_FALSE(cmd.capture_stderr) << c.os;
    EXPECT_TRUE(cmd.nonzero_is_failure) << c.os;

    // A failed tool leaves the neutral triple.
    Recorder failed;
    expect_link(get_signal_info(failed.runner(), c.os), NEUTRAL, std::string(c.os) + " failed");
  }
}

TEST(GetSignalInfo, OtherFamiliesAndThrowingRunnersGiveTheDefaults) {
  Recorder rec;
  rec.reply = "yes:CampusNet:72:aa\\:bb\\:cc\\:dd\\:ee\\:01\n";
  expect_link(get_signal_info(rec.runner(), "FreeBSD"), NEUTRAL, "FreeBSD");
  expect_link(get_signal_info(rec.runner(), ""), NEUTRAL, "empty family");
  EXPECT_TRUE(rec.calls.empty());
  const CommandRunner throwing = [](const Command&) -> std::optional<std::string> {
    throw std::runtime_error("no fork");
  };
  expect_link(get_signal_info(throwing, "Linux"), NEUTRAL, "throwing runner");
}

}  // namespace
}  // namespace lumora
