// Link inspection through real child processes on a POSIX machine: the tools
// of this machine (no Wi-Fi here), and the fake nmcli of tests/fixtures/bin.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "link.h"
#include "platform/os_info.h"
#include "platform/run_command.h"
#include "link_tool_path_posix.h"
#include "test_paths.h"

namespace lumora {
namespace {

void expect_neutral(const LinkInfo& got, const std::string& name) {
  EXPECT_EQ(got.ssid, "Unknown") << name;
  EXPECT_EQ(got.signal, "N/A") << name;
  EXPECT_EQ(got.bssid, std::nullopt) << name;
}

TEST(GetSignalInfoRealTools, NoWifiOnThisMachineGivesTheNeutralTriple) {
  // netsh and system_profiler do not exist here, nor Wi-Fi; every branch
  // comes back, neutral, through real child processes.
  if (os_family() != "Linux") GTEST_SKIP() << "a Linux machine without Wi-Fi";
  for (const char* os : {"Windows", "Darwin", "Linux", "FreeBSD"}) {
    expect_neutral(get_signal_info(run_command, os), os);
  }
}

TEST(GetSignalInfoRealTools, FakeNmcliOnPathThroughTheShell) {
  PathFirst path(std::string(LUMORA_TEST_FIXTURES) + "/bin");
  const LinkInfo got = get_signal_info(run_command, "Linux");
  EXPECT_EQ(got.ssid, "CampusNet");
  EXPECT_EQ(got.signal, "72%");
  EXPECT_EQ(got.bssid, "aa:bb:cc:dd:ee:01");
}

}  // namespace
}  // namespace lumora
