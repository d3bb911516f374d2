// Wi-Fi standard detection through real child processes on a POSIX machine:
// the tools of this machine (no Wi-Fi here), and a fake iw run through the
// real shell and awk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "device_profile.h"
#include "platform/os_info.h"
#include "platform/run_command.h"
#include "link_tool_path_posix.h"
#include "scratch_dir.h"
#include "test_paths.h"

namespace lumora {
namespace {

TEST(GetWifiStandardRealTools, NoWifiOnThisMachineGivesUnknown) {
  if (os_family() != "Linux") GTEST_SKIP() << "a Linux machine without Wi-Fi";
  for (const char* os : {"Windows", "Darwin", "Linux", "FreeBSD"}) {
    EXPECT_EQ(get_wifi_standard(run_command, os), "unknown") << os;
  }
  const DeviceProfile p = get_device_profile(run_command, real_os_facts());
  EXPECT_EQ(p.wifi_standard, "unknown");
  EXPECT_EQ(p.os, "Linux");
  ASSERT_TRUE(p.ram_gb.has_value());
  EXPECT_GE(*p.ram_gb, 0);
  ASSERT_TRUE(p.cpu_cores.has_value());
  EXPECT_GE(*p.cpu_cores, 1);
}

TEST(GetWifiStandardRealTools, FakeIwThroughTheRealShellAndAwk) {
  // An iw that prints captured output: the listing goes through the real
  // shell and awk, the link report through an argument vector.
  namespace fs = std::filesystem;
  const testing::ScratchDir scratch("lumora-iw-");
  const fs::path& dir = scratch.path();
  const std::string fix = std::string(LUMORA_TEST_FIXTURES) + "/iw/";
  {
    std::ofstream script(dir / "iw");
    script << "#!/bin/sh\n"
           << "if [ \"$#\" = 1 ] && [ \"$1\" = dev ]; then cat '" << fix << "dev.txt'; exit 0; fi\n"
           << "if [ \"$#\" = 3 ] && [ \"$1\" = dev ] && [ \"$2\" = wlp2s0 ] && [ \"$3\" = link ]; then\n"
           << "  cat '" << fix << "link_he.txt'; exit 0\nfi\n"
           << "echo \"command failed: No such device (-19)\" >&2\nexit 237\n";
  }
  fs::permissions(dir / "iw", fs::perms::owner_all);
  {
    PathFirst path(dir.string());
    EXPECT_EQ(get_wifi_standard(run_command, "Linux"), "802.11ax");
  }
}

}  // namespace
}  // namespace lumora
