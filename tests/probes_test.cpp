// The echo probes on captured ping output of Linux, macOS and Windows, and
// on the real ping against loopback.
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/run_command.h"
#include "probes.h"

namespace lumora {
namespace {

// Captured ping output.
std::string fixture(const std::string& name) { return testing::fixture("ping/" + name); }

// The count goes with -n on Windows and -c on macOS. A nonzero exit is not treated as a failure
// because ping also exits that way when replies are missing, and that output is exactly what the
// loss parser needs.
TEST(EchoCommand, ArgumentVectorPerOs) {
  const Command win = echo_command("Windows", "10.0.0.1", 10, 30);
  EXPECT_EQ(win.argv, (std::vector<std::string>{"ping", "-n", "10", "10.0.0.1"}));
  EXPECT_TRUE(win.shell_line.empty());
  EXPECT_TRUE(win.capture_stderr);
  EXPECT_FALSE(win.nonzero_is_failure);
  EXPECT_EQ(win.time_limit_s, 30.0);
  EXPECT_EQ(echo_command("Darwin", "h", 20, 60).argv,
            (std::vector<std::string>{"ping", "-c", "20", "h"}));
}

// The expected values are population standard deviations, rounded to two decimals. For 14.2, 15.1,
// 13.9 and 14.8 the mean is 14.5, the squared deviations 0.09, 0.36, 0.36 and 0.09 average 0.225,
// and the root is 0.474, so 0.47. A marker without a number is skipped, but a malformed number
// such as 1.2.3 makes the whole result 0.
TEST(Jitter, SamplesFromReplyLines) {
  const struct {
    const char* name;
    std::string output;
    double jitter;
  } cases[] = {
      {"design four samples", "time=14.2 ms\ntime=15.1 ms\ntime=13.9 ms\ntime=14.8 ms\n", 0.47},
      {"linux capture", fixture("linux_loss.txt"), 0.47},
      // Windows: "time=9ms TTL=117" is 9, not 9117.
      {"windows capture, CRLF", fixture("windows.txt"), 1.25},
      {"windows time<1ms", fixture("windows_lan.txt"), 0.5},
      {"macos capture", fixture("macos.txt"), 3.55},
      {"CR only line breaks", "time=10 ms\rtime=20 ms\r", 5.0},
      {"single reply", "64 bytes: time=14.2 ms\n", 0.0},
      {"empty output", "", 0.0},
      {"malformed sample spoils the probe", "time=1.2.3 ms\ntime=4 ms\ntime=5 ms\n", 0.0},
      {"marker without a number", "time=? ms\ntime=4 ms\ntime=6 ms\n", 1.0},
      {"upper-case marker", "TIME=4ms\nTime=6ms\n", 1.0},
  };
  // Exact comparison of doubles works here because the parser returns rounded values.
  for (const auto& c : cases) EXPECT_EQ(parse_jitter(c.output), c.jitter) << c.name;
}

// The result is the percentage on a line that speaks of loss; such a line without a percentage is
// passed over and the search goes on. Finding none gives 0.0, and 33.333 is rounded to 33.3.
TEST(PacketLoss, PercentageOfTheLossLine) {
  const struct {
    const char* name;
    std::string output;
    double loss;
  } cases[] = {
      {"linux 10%", fixture("linux_loss.txt"), 10.0},
      {"linux errors, 100%", fixture("linux_unreachable.txt"), 100.0},
      {"linux loopback", fixture("linux_loopback.txt"), 0.0},
      {"macos 25.0%", fixture("macos.txt"), 25.0},
      {"macos 0.0%", fixture("macos_clean.txt"), 0.0},
      {"windows (10% loss),", fixture("windows.txt"), 10.0},
      {"windows 0%", fixture("windows_lan.txt"), 0.0},
      {"loss line without a percentage passes on",
       "lost contact\n5 packets transmitted, 4 received, 20% packet loss\n", 20.0},
      {"no percentage anywhere", "packets lost: 3\n", 0.0},
      {"rounded to one decimal", "3 packets transmitted, 2 received, 33.333% packet loss\n", 33.3},
      {"empty", "", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_packet_loss(c.output), c.loss) << c.name;
}

// A runner without output makes both probes return 0.0, the same value that a steady link without
// loss gives.
TEST(EchoProbes, FailuresGiveZero) {
  const CommandRunner failing = [](const Command&) { return std::optional<std::string>(); };
  EXPECT_EQ(measure_jitter(failing, "Linux", "127.0.0.1"), 0.0);
  EXPECT_EQ(measure_packet_loss(failing, "Linux", "127.0.0.1"), 0.0);
}

// Both probes get the same captured text, so the differing results come from the parsers alone,
// while the recorded commands show what each probe asked for.
TEST(EchoProbes, CannedOutputThroughTheRunner) {
  std::vector<Command> seen;
  const CommandRunner canned = [&](const Command& c) -> std::optional<std::string> {
    seen.push_back(c);
    return fixture("windows.txt");
  };
  EXPECT_EQ(measure_jitter(canned, "Windows", "10.0.0.1"), 1.25);
  EXPECT_EQ(measure_packet_loss(canned, "Windows", "10.0.0.1"), 10.0);
  // Checked before indexing. The order in seen is the call order: jitter sends 10 echoes within 30
  // s, loss 20 within 60 s. With 20 echoes one lost reply weighs 5 percent, with 10 it would weigh
  // 10.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].argv, (std::vector<std::string>{"ping", "-n", "10", "10.0.0.1"}));
  EXPECT_EQ(seen[0].time_limit_s, 30.0);
  EXPECT_EQ(seen[1].argv, (std::vector<std::string>{"ping", "-n", "20", "10.0.0.1"}));
  EXPECT_EQ(seen[1].time_limit_s, 60.0);
}

}  // namespace
}  // namespace lumora
