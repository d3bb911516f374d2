// The Wi-Fi hop's tools as the run calls them: which commands, with which
// limits, what their text gives; the side echo around a transfer; and the
// background child itself, as a real process.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"
#include "gateway_route.h"
#include "hop_evidence.h"
#include "platform/background_command.h"

namespace lumora {
namespace {

using testing::fixture;

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// A machine whose tools answer from fixtures; every command is recorded.
struct FakeTools {
  std::vector<Command> calls;
  std::string iw_link = "iw/link_vht.txt";
  std::string nmcli = "nmcli/channel_connected.txt";
  CommandRunner runner() {
    return [this](const Command& c) -> Result<std::string> {
      calls.push_back(c);
      const std::string line = c.shell_line.empty() ? joined(c.argv) : c.shell_line;
      if (!c.shell_line.empty() && line.find("iw dev") == 0) return std::string("wlp2s0\n");
      if (line == "iw dev wlp2s0 link") return fixture(iw_link);
      if (line == "iw dev wlp2s0 station dump") return fixture("iw/station_dump_two_stations.txt");
      if (line.find("nmcli") == 0) return fixture(nmcli);
      if (line == "ip -4 route show default dev wlp2s0") return fixture("route/ip_route_default.txt");
      if (line.find("ping") == 0) return fixture("ping/linux_loopback.txt");
      return fail("program not found: " + c.argv.front());
    };
  }
};

TEST(HopEvidence, LinuxReadsIwThenNmcliWhereIwGivesNothing) {
  FakeTools tools;
  const IwLink iw = read_iw_link(tools.runner());
  EXPECT_EQ(iw.interface_name, "wlp2s0");
  const LinkEvidence from_iw = read_link_evidence(tools.runner(), "Linux", {}, iw);
  EXPECT_EQ(from_iw, parse_iw_link_evidence(fixture("iw/link_vht.txt")));
  EXPECT_TRUE(from_iw.rx_rate_mbps.has_value());
  for (const Command& c : tools.calls) EXPECT_EQ(c.time_limit_s, HOP_TOOL_LIMIT_S) << joined(c.argv);
  for (const Command& c : tools.calls) EXPECT_NE(joined(c.argv).find("nmcli"), 0u) << "iw answered";

  // A driver whose link report gives nothing: nmcli's channel and frequency.
  tools.iw_link = "iw/link_not_connected.txt";
  const IwLink quiet = read_iw_link(tools.runner());
  const LinkEvidence from_nmcli = read_link_evidence(tools.runner(), "Linux", {}, quiet);
  EXPECT_EQ(from_nmcli, parse_nmcli_channel(fixture("nmcli/channel_connected.txt")));
  EXPECT_TRUE(from_nmcli.channel.has_value());
}

TEST(HopEvidence, WindowsAndMacosReuseTheLinkStageText) {
  FakeTools tools;
  LinkInfo link;
  link.tool_text = fixture("netsh/connected_ax_win11.txt");
  EXPECT_EQ(read_link_evidence(tools.runner(), "Windows", link, {}), parse_netsh_evidence(link.tool_text));
  link.tool_text = fixture("system_profiler/macos14_6ghz_redacted.txt");
  EXPECT_EQ(read_link_evidence(tools.runner(), "Darwin", link, {}),
            parse_system_profiler_evidence(link.tool_text));
  EXPECT_TRUE(tools.calls.empty()) << "nothing is run twice";
}

TEST(HopEvidence, GatewayIsTheProfilesOrTheRoutingTools) {
  FakeTools tools;
  EXPECT_EQ(find_gateway(tools.runner(), "Linux", "wlp2s0", "127.0.0.1"), "127.0.0.1");
  EXPECT_TRUE(tools.calls.empty()) << "a fixed gateway asks no tool";
  EXPECT_EQ(find_gateway(tools.runner(), "Linux", "wlp2s0", ""),
            parse_ip_route_default(fixture("route/ip_route_default.txt")));
  EXPECT_EQ(find_gateway(tools.runner(), "Linux", "", ""), std::nullopt) << "no Wi-Fi interface";
  EXPECT_EQ(find_gateway(tools.runner(), "Darwin", "", ""), std::nullopt) << "route is missing here";
}

TEST(HopEvidence, EchoMedianSkipsTheFirstRepliesAndNeedsEnough) {
  const std::string five = fixture("ping/linux_loopback.txt");
  const struct {
    std::string text;
    std::size_t skip, min;
    std::optional<double> want;
  } cases[] = {
      {"64 bytes from g: icmp_seq=1 ttl=64 time=3.0 ms\n64 bytes from g: icmp_seq=2 ttl=64 time=1.0 ms\n"
       "64 bytes from g: icmp_seq=3 ttl=64 time=2.0 ms\n",
       0, 1, 2.0},
      {"64 bytes from g: icmp_seq=1 ttl=64 time=3.0 ms\n64 bytes from g: icmp_seq=2 ttl=64 time=1.04 ms\n", 0,
       1, 2.0},
      // The first second's reply (90 ms, slow start) is not counted.
      {"x time=90 ms\nx time=10 ms\nx time=20 ms\nx time=30 ms\nx time=40 ms\nx time=50 ms\n", 1, 5, 30.0},
      {"x time=90 ms\nx time=10 ms\nx time=20 ms\nx time=30 ms\nx time=40 ms\n", 1, 5, std::nullopt},
      {"PING g (g) 56(84) bytes of data.\nFrom g icmp_seq=1 Destination Host Unreachable\n", 0, 1,
       std::nullopt},
      {"", 0, 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(echo_median(c.text, c.skip, c.min), c.want) << c.text;
  EXPECT_TRUE(echo_median(five, 0, 1).has_value());
}

TEST(HopEvidence, SideEchoRunsExactlyAroundTheTransfer) {
  std::vector<std::string> events;
  std::vector<Command> started;
  const BackgroundRunner start = [&](const Command& c) -> Result<BackgroundFinish> {
    started.push_back(c);
    events.push_back("start");
    return BackgroundFinish([&]() -> Result<std::string> {
      events.push_back("finish");
      std::string t;
      for (int i = 0; i < 5; ++i) t += "x time=99 ms\n";  // the first second's
      for (int i = 0; i < 6; ++i) t += "x time=" + std::to_string(10 + i) + " ms\n";
      return t;
    });
  };
  const auto transfer = [&]() -> Result<double> {
    events.push_back("transfer");
    return fail("the server went away");
  };
  std::optional<double> loaded;
  const Result<double> r = with_side_echo(transfer, start, "Linux", std::string("10.0.0.1"), &loaded)();
  EXPECT_FALSE(r) << "the transfer's own result is kept";
  EXPECT_EQ(events, (std::vector<std::string>{"start", "transfer", "finish"}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(joined(started[0].argv), "ping -n -i 0.2 10.0.0.1");
  EXPECT_EQ(loaded, 12.5);
  EXPECT_EQ(joined(side_echo_command("Windows", "10.0.0.1").argv), "ping -n 600 10.0.0.1");

  // No gateway, or no way to start a child: the transfer alone.
  events.clear();
  std::optional<double> none;
  EXPECT_FALSE(with_side_echo(transfer, start, "Linux", std::nullopt, &none)());
  EXPECT_FALSE(with_side_echo(transfer, nullptr, "Linux", std::string("10.0.0.1"), &none)());
  EXPECT_EQ(events, (std::vector<std::string>{"transfer", "transfer"}));
  EXPECT_EQ(none, std::nullopt);
}

#ifndef _WIN32
TEST(BackgroundCommand, ARealChildIsReadWhenKilled) {
  // Writes two lines and half of a third, leaves a mark, then would run for
  // a minute.
  const std::string mark = ::testing::TempDir() + "lumora-background-" + std::to_string(::getpid());
  std::remove(mark.c_str());
  Command c;
  c.argv = {"/bin/sh", "-c", "echo one; echo two; printf half; : > '" + mark + "'; exec sleep 60"};
  Result<BackgroundFinish> finish = start_background(c);
  ASSERT_TRUE(finish) << finish.reason();
  for (;;) {
    if (std::FILE* f = std::fopen(mark.c_str(), "r")) {
      std::fclose(f);
      break;
    }
    ::usleep(10000);
  }
  std::remove(mark.c_str());
  const Result<std::string> text = (*finish)();
  ASSERT_TRUE(text) << text.reason();
  EXPECT_EQ(*text, "one\ntwo\n") << "a cut line is dropped";
  EXPECT_FALSE((*finish)()) << "read once";

  c.argv = {"/nonexistent/lumora-no-such-program"};
  const Result<BackgroundFinish> missing = start_background(c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.reason(), "program not found: /nonexistent/lumora-no-such-program");

  // Dropped unread: the child is killed, nothing waits a minute.
  c.argv = {"/bin/sh", "-c", "exec sleep 60"};
  {
    const Result<BackgroundFinish> dropped = start_background(c);
    ASSERT_TRUE(dropped);
  }
}
#endif

}  // namespace
}  // namespace lumora
