// Link inspection: the netsh, system_profiler and nmcli readers on captured
// output, and the command each OS family runs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixture.h"
#include "device_profile.h"
#include "link.h"
#include "platform/run_command.h"
#include "platform/text_decode.h"
#include "platform/wifi_tools.h"
#include "platform/text_util.h"
#include "canned_tools.h"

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
      {"windows 11, AP BSSID line, CRLF",
       fixture("netsh/connected_ax_win11.txt"),
       {"CampusNet", "92%", "8c:3b:ad:12:34:56"}},
      {"windows 10, BSSID line",
       fixture("netsh/connected_ac_win10.txt"),
       {"eduroam", "66%", "00:3a:7d:21:43:65"}},
      // The whole name, not the part before its own colon.
      {"name with a colon",
       fixture("netsh/colon_name_n.txt"),
       {"Lab: 3rd floor", "58%", "70:3a:0e:5b:6c:7d"}},
      {"disconnected", fixture("netsh/disconnected.txt"), NEUTRAL},
      {"two connected interfaces: the later one wins",
       fixture("netsh/two_interfaces.txt"),
       {"CampusGuest", "41%", "8c:3b:ad:12:34:57"}},
      {"second interface disconnected: the first one stays",
       fixture("netsh/two_interfaces_second_disconnected.txt"),
       {"CampusNet", "88%", "8c:3b:ad:12:34:56"}},
      {"address lower-cased, its colons kept",
       "    BSSID                  : 8C:3B:AD:12:34:56\r\n",
       {"Unknown", "N/A", "8c:3b:ad:12:34:56"}},
      // Found by the fuzzer: an empty value is no address, never "".
      {"empty address", "    BSSID                  :  \r\n", {"Unknown", "N/A", std::nullopt}},
      // The signal keeps the between-first-and-second-colon rule.
      {"signal cut at a second colon",
       "    Signal                 : 50%: weak\r\n",
       {"Unknown", "50%", std::nullopt}},
      {"SSID line without a colon ends the parse",
       "    SSID                   : CampusNet\r\n    SSID\r\n    Signal                 : 50%\r\n",
       {"CampusNet", "N/A", std::nullopt}},
      {"empty output", "", NEUTRAL},
  };
  for (const auto& c : cases) expect_link(parse_netsh_interfaces(c.text), c.want, c.name);
}

// netsh in eight display languages (Windows 11, UTF-8 as the program sets
// the console): the labels " SSID" and "BSSID" are the same everywhere; the
// signal and the radio type are found by their values' shapes where the
// labels "Signal" and "Radio type" are translated.
TEST(NetshReader, EightDisplayLanguages) {
  const struct {
    const char* language;
    const char* signal;
    const char* standard;
  } cases[] = {
      {"english", "92%", "802.11ax"}, {"german", "81%", "802.11ax"},     {"french", "77%", "802.11ac"},
      {"spanish", "64%", "802.11ax"}, {"portuguese", "58%", "802.11ac"}, {"italian", "49%", "802.11n"},
      {"chinese", "88%", "802.11ax"}, {"japanese", "70%", "802.11ac"},
  };
  for (const auto& c : cases) {
    const std::string text = fixture(std::string("netsh/windows_") + c.language + ".txt");
    expect_link(parse_netsh_interfaces(text), {"CampusNet", c.signal, "8c:3b:ad:12:34:56"}, c.language);
    EXPECT_EQ(wifi_standard_from_netsh(text), c.standard) << c.language;
  }
}

TEST(NetshReader, SignalByShapeOnlyWhereTheLabelIsMissing) {
  const struct {
    const char* name;
    std::string text;
    const char* signal;
  } cases[] = {
      {"percentage with a blank", "    Se\u00f1al                 : 64 %\r\n", "64 %"},
      // A network named like a percentage is still a network name.
      {"SSID that looks like a percentage", "    SSID                   : 100%\r\n", "N/A"},
      // The first percentage of a block; a profile named "50%" after it
      // does not replace it.
      {"first percentage of the block",
       "    Se\u00f1al                 : 64%\r\n    Perfil                 : 50%\r\n", "64%"},
      {"each interface block has its own", "    Se\u00f1al    : 64%\r\n\r\n    Se\u00f1al    : 31%\r\n",
       "31%"},
      {"labelled English output ignores other percentages",
       "    Signal                 : 92%\r\n    Profile                : 50%\r\n", "92%"},
      {"four digits are no percentage", "    Se\u00f1al    : 1000%\r\n", "N/A"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_netsh_interfaces(c.text).signal, c.signal) << c.name;
  EXPECT_EQ(wifi_standard_from_netsh("    SSID                   : 802.11ac lab\r\n"), "unknown");
}

// Non-ASCII network names in the two code pages netsh writes here: UTF-8
// (the console the program set) and code page 850 (a German console's OEM
// code page, where the program could not change it).
TEST(NetshReader, NamesInTheCodePageTheyWereWrittenIn) {
  const struct {
    const char* name;
    std::string fixture;
    unsigned code_page;
    const char* ssid;
  } cases[] = {
      {"utf-8", "netsh/windows_english_utf8_name.txt", 65001, "\u0141\u00f3d\u017a Caf\u00e9"},
      {"code page 850", "netsh/windows_german_cp850_name.txt", 850, "Caf\u00e9 M\u00fcller"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> text = decode_known_code_page(fixture(c.fixture), c.code_page);
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(parse_netsh_interfaces(*text).ssid, c.ssid) << c.name;
    EXPECT_EQ(parse_netsh_interfaces(*text).bssid, "8c:3b:ad:12:34:56") << c.name;
  }
  // The old reading as Windows-1252 refused the UTF-8 "\u0141" (C5 81).
  EXPECT_EQ(decode_text(fixture("netsh/windows_english_utf8_name.txt"), Decoding::Cp1252Strict),
            std::nullopt);
}

TEST(HiddenLink, ConsentAndRedactionAreNoValuesAndAreExplained) {
  const struct {
    const char* name;
    LinkInfo got;
    Expect want;
    LinkHidden hidden;
  } cases[] = {
      {"windows location consent", parse_netsh_interfaces(fixture("netsh/location_consent_win11_24h2.txt")),
       NEUTRAL, LinkHidden::WindowsLocationConsent},
      {"windows connected",
       parse_netsh_interfaces(fixture("netsh/connected_ax_win11.txt")),
       {"CampusNet", "92%", "8c:3b:ad:12:34:56"},
       LinkHidden::No},
      // The redacted names of the other networks do not matter; the signal
      // is still read (the last Signal / Noise line, -84 dBm).
      {"macos 15 redacted, no BSSID line",
       parse_system_profiler(fixture("system_profiler/redacted_macos15.txt")),
       {"Unknown", "32%", std::nullopt},
       LinkHidden::MacosRedacted},
      {"macos redacted BSSID value",
       parse_system_profiler(fixture("system_profiler/redacted_bssid_value.txt")),
       {"Unknown", "32%", std::nullopt},
       LinkHidden::MacosRedacted},
      // An empty address is no value either, and is explained the same way.
      {"macos empty BSSID value",
       parse_system_profiler(replaced(fixture("system_profiler/connected_ax_with_others.txt"),
                                      "BSSID: 8c:3b:ad:12:34:56", "BSSID: ")),
       {"CampusNet", "32%", std::nullopt},
       LinkHidden::MacosRedacted},
      {"macos connected",
       parse_system_profiler(fixture("system_profiler/connected_ax_with_others.txt")),
       {"CampusNet", "32%", "8c:3b:ad:12:34:56"},
       LinkHidden::No},
      {"macos wi-fi off", parse_system_profiler(fixture("system_profiler/wifi_off.txt")), NEUTRAL,
       LinkHidden::No},
  };
  for (const auto& c : cases) {
    expect_link(c.got, c.want, c.name);
    EXPECT_EQ(c.got.hidden, c.hidden) << c.name;
  }
  EXPECT_EQ(hidden_link_notice(LinkHidden::No), "");
  const std::string win = hidden_link_notice(LinkHidden::WindowsLocationConsent);
  for (const char* part : {"[!] ", "Settings > Privacy & security > Location", "desktop apps",
                           "start ms-settings:privacy-location"}) {
    EXPECT_NE(win.find(part), std::string::npos) << part;
  }
  const std::string mac = hidden_link_notice(LinkHidden::MacosRedacted);
  for (const char* part : {"[!] ", "System Settings > Privacy & Security > Location Services", "terminal"}) {
    EXPECT_NE(mac.find(part), std::string::npos) << part;
  }
}

TEST(SystemProfilerReader, CapturedReports) {
  const struct {
    const char* name;
    std::string text;
    Expect want;
  } cases[] = {
      // The other local networks' Signal / Noise lines come later and
      // overwrite the current network's -67 dBm (66%); they list no BSSID.
      {"current network then other networks",
       fixture("system_profiler/connected_ax_with_others.txt"),
       {"CampusNet", "32%", "8c:3b:ad:12:34:56"}},  // eduroam, -84 dBm
      // Only the heading's closing colon goes.
      {"name with a colon",
       fixture("system_profiler/connected_n_colon_name.txt"),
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
    const std::string text =
        replaced(report, "Signal / Noise: -67 dBm", std::string("Signal / Noise: ") + c.level + " dBm");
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
      {"several networks, one active",
       fixture("nmcli/connected.txt"),
       {"CampusNet", "72%", "8c:3b:ad:12:34:56"}},
      {"active name with a colon",
       fixture("nmcli/colon_name_active.txt"),
       {"Lab: 3rd floor", "58%", "70:3a:0e:5b:6c:7d"}},
      {"none active", fixture("nmcli/none_active.txt"), NEUTRAL},
      {"escaped backslash",
       "yes:Dorm\\\\Net:31:A4\\:2B\\:B0\\:C1\\:D2\\:E3\n",
       {"Dorm\\Net", "31%", "a4:2b:b0:c1:d2:e3"}},
      // "\\" then ":" is a backslash ending the name, then a separator.
      {"escaped backslash before a separator",
       "yes:Dorm\\\\:31:A4\\:2B\\:B0\\:C1\\:D2\\:E3\n",
       {"Dorm\\", "31%", "a4:2b:b0:c1:d2:e3"}},
      {"hidden network", "yes::40:7A\\:11\\:22\\:33\\:44\\:55\n", {"", "40%", "7a:11:22:33:44:55"}},
      {"no address field", "yes:CampusNet:72\n", {"CampusNet", "72%", std::nullopt}},
      {"empty address field", "yes:CampusNet:72:\n", {"CampusNet", "72%", std::nullopt}},
      {"two active lines: the later one wins",
       "yes:CampusNet:72:8C\\:3B\\:AD\\:12\\:34\\:56\nyes:CampusGuest:40:8C\\:3B\\:AD\\:12\\:34\\:57\n",
       {"CampusGuest", "40%", "8c:3b:ad:12:34:57"}},
      {"a line without the signal ends the parse",
       "yes:CampusNet\nyes:CampusGuest:40:8C\\:3B\\:AD\\:12\\:34\\:57\n",
       {"CampusNet", "N/A", std::nullopt}},
      {"empty output", "", NEUTRAL},
  };
  for (const auto& c : cases) expect_link(parse_nmcli(c.text), c.want, c.name);
}

// The header's signal text as the number the upload carries.
TEST(SignalPercent, HeaderTextToNumber) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"72%", 72},     // nmcli, system_profiler
      {"92 %", 92},    // netsh in French
      {" 88%\r", 88},  // netsh's value before trimming
      {"0%", 0},
      {"100%", 100},
      {"101%", std::nullopt},
      {"N/A", std::nullopt},  // nothing read
      {"", std::nullopt},
      {"%", std::nullopt},
      {"72", std::nullopt},
      {"-5%", std::nullopt},
      {"7.5%", std::nullopt},
      {"72%%", std::nullopt},
      {"1000%", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(signal_percent(text), want) << text;
}

TEST(TrimText, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(trim_text(" \t CampusNet\r\n"), "CampusNet");
  EXPECT_EQ(trim_text("\xC2\xA0"
                      "Caf\xC3\xA9\xE3\x80\x80"),
            "Caf\xC3\xA9");  // NBSP, ideographic space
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
      return testing::canned_reply(reply);
    };
  }
};

TEST(GetSignalInfo, EachOsRunsItsToolAndReadsIt) {
  const struct {
    const char* os;
    const char* shell_line;
    Decoding decoding;
    bool nonzero_is_failure;
    std::string reply;
    Expect want;
  } cases[] = {
      // netsh writes in the console's code page; the consent message comes
      // with a failing exit status, so the output is read whatever the status.
      {"Windows",
       NETSH_SHOW_INTERFACES,
       Decoding::SystemDefault,
       false,
       fixture("netsh/connected_ax_win11.txt"),
       {"CampusNet", "92%", "8c:3b:ad:12:34:56"}},
      {"Darwin",
       SYSTEM_PROFILER_AIRPORT,
       Decoding::Utf8Strict,
       true,
       fixture("system_profiler/connected_n_colon_name.txt"),
       {"Lab: 3rd floor", "66%", "70:3a:0e:5b:6c:7d"}},
      {"Linux",
       NMCLI_WIFI_LIST,
       Decoding::Utf8Strict,
       true,
       fixture("nmcli/connected.txt"),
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
    EXPECT_EQ(cmd.nonzero_is_failure, c.nonzero_is_failure) << c.os;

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
  const CommandRunner throwing = [](const Command&) -> Result<std::string> {
    throw std::runtime_error("no fork");
  };
  expect_link(get_signal_info(throwing, "Linux"), NEUTRAL, "throwing runner");
}

}  // namespace
}  // namespace lumora
