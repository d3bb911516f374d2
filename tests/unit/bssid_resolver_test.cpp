// The stand-alone BSSID reader: each operating system's tool, asked the
// right way, on captured output.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bssid_resolver.h"
#include "canned_tools.h"

namespace lumora {
namespace {

const std::string AP = "8c:3b:ad:12:34:56";

// ---- the stand-alone BSSID reader ----------------------------------------------

const char* NETSH =
    "\r\nThere is 1 interface on the system:\r\n\r\n"
    "    Name                   : Wi-Fi\r\n"
    "    Physical address       : 4c:79:6e:1a:2b:3c\r\n"
    "    State                  : connected\r\n"
    "    SSID                   : CampusNet\r\n"
    "    AP BSSID               : 8C:3B:AD:12:34:56\r\n"
    "    Signal                 : 92%\r\n";
const char* PROFILER =
    "Wi-Fi:\n\n      Interfaces:\n        en0:\n          Current Network Information:\n"
    "            CampusNet:\n              PHY Mode: 802.11ax\n"
    "              BSSID: 8C:3B:AD:12:34:56\n              Channel: 44 (5GHz, 80MHz)\n";
const char* IW_LINK =
    "Connected to 8C:3B:AD:12:34:56 (on wlp2s0)\n\tSSID: CampusNet\n\tfreq: 5220\n"
    "\trx bitrate: 1200.9 MBit/s 80MHz HE-MCS 11 HE-NSS 2 HE-GI 0 HE-DCM 0\n";

struct ToolCase {
  const char* os;
  std::vector<std::optional<std::string>> outputs;  // per call, in order
  std::optional<std::string> bssid;
  std::size_t calls;
};

TEST(GetBssid, ReadsEachOsTool) {
  const ToolCase cases[] = {
      {"Windows", {NETSH}, AP, 1},
      {"Windows", {"    State : disconnected\r\n"}, std::nullopt, 1},
      {"Windows", {"    AP BSSID\r\n"}, std::nullopt, 1},  // no colon
      {"Darwin", {PROFILER}, AP, 1},
      // macOS 14.4+ without location access: no address to look up.
      {"Darwin",
       {std::string(PROFILER).replace(std::string(PROFILER).find("8C:3B"), 17, "<redacted>")},
       std::nullopt,
       1},
      {"Linux", {"wlp2s0\nwlx001122\n", IW_LINK}, AP, 2},
      {"Linux", {"wlp2s0\n", "Not connected.\n"}, std::nullopt, 2},
      {"Linux", {"wlp2s0\n", "Connected to\n"}, std::nullopt, 2},
      {"Linux", {"  \n"}, std::nullopt, 1},  // no wireless interface
      {"Linux", {std::nullopt}, std::nullopt, 1},
      {"Windows", {std::nullopt}, std::nullopt, 1},
      {"FreeBSD", {}, std::nullopt, 0},
      {"", {}, std::nullopt, 0},
  };
  for (const ToolCase& c : cases) {
    std::vector<Command> seen;
    const CommandRunner run = [&](const Command& cmd) {
      seen.push_back(cmd);
      return testing::canned_reply(seen.size() <= c.outputs.size() ? c.outputs[seen.size() - 1]
                                                                   : std::nullopt);
    };
    EXPECT_EQ(get_bssid(run, c.os), c.bssid)
        << c.os << " " << (c.outputs.empty() ? "" : c.outputs[0].value_or("-"));
    EXPECT_EQ(seen.size(), c.calls) << c.os;
  }
}

TEST(GetBssid, AsksEachToolTheRightWay) {
  std::vector<Command> seen;
  const CommandRunner run = [&](const Command& cmd) -> Result<std::string> {
    seen.push_back(cmd);
    return std::string(seen.size() == 1 ? "wlp2s0\n" : IW_LINK);
  };
  get_bssid(run, "Linux");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].shell_line, "iw dev 2>/dev/null | awk '/Interface/{print $2}'");
  EXPECT_EQ(seen[0].decoding, Decoding::Utf8Lenient);
  EXPECT_TRUE(seen[1].shell_line.empty());
  EXPECT_EQ(seen[1].argv, (std::vector<std::string>{"iw", "dev", "wlp2s0", "link"}));
  for (const Command& c : seen) {
    EXPECT_FALSE(c.time_limit_s.has_value());
    EXPECT_FALSE(c.capture_stderr);
  }

  seen.clear();
  get_bssid(run, "Windows");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].shell_line, "netsh wlan show interfaces");
  EXPECT_EQ(seen[0].decoding, Decoding::Cp1252Lenient);
  seen.clear();
  get_bssid(run, "Darwin");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].shell_line, "/usr/sbin/system_profiler SPAirPortDataType");
  EXPECT_EQ(seen[0].decoding, Decoding::Utf8Lenient);
}

}  // namespace
}  // namespace lumora
