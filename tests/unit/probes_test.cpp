// The echo probes on captured ping output of Linux, macOS and Windows, and
// on the real ping against loopback.
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/run_command.h"
#include "probes.h"
#include "result_text.h"
#include "canned_tools.h"

namespace lumora {
namespace {

// Captured ping output.
std::string fixture(const std::string& name) { return testing::fixture("ping/" + name); }

// Pins the whole command the echo probes hand to the runner: Windows counts echoes with -n, the
// others with -c. The host is its own argument and the shell line stays empty, so no shell parses
// it. A nonzero exit is not a failure, because ping can exit nonzero over lost echoes while its
// output still holds the figures. Output is kept at the time limit, which the tests of cut-off
// runs rely on.
TEST(EchoCommand, ArgumentVectorPerOs) {
  const Command win = echo_command("Windows", "10.0.0.1", 10, 30);
  // The extra parentheses are needed: the preprocessor would otherwise split the braced list at
  // its commas into several macro arguments.
  EXPECT_EQ(win.argv, (std::vector<std::string>{"ping", "-n", "10", "10.0.0.1"}));
  EXPECT_TRUE(win.shell_line.empty());
  EXPECT_TRUE(win.capture_stderr);
  EXPECT_FALSE(win.nonzero_is_failure);
  EXPECT_TRUE(win.keep_output_at_limit);
  EXPECT_EQ(win.time_limit_s, 30.0);
  EXPECT_EQ(echo_command("Darwin", "h", 20, 60).argv, (std::vector<std::string>{"ping", "-c", "20", "h"}));
}

// Jitter is the population standard deviation of the reply times, rounded to two decimals. For
// 14.2, 15.1, 13.9 and 14.8 the mean is 14.5, the squared deviations sum to 0.9, and the root of
// 0.9 / 4 is 0.474, so 0.47. A marker with no number after it is skipped, but a malformed or
// oversized number makes the result 0.0: skipping 1.2.3 and keeping 4 and 5 would give 0.5.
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
      // Found by the fuzzer: 300-digit times made the jitter infinite.
      {"a time over an hour spoils the probe",
       "time=" + std::string(300, '4') + " ms\ntime=4 ms\ntime=5 ms\n", 0.0},
      {"an hour is still a time", "time=3600000 ms\ntime=3599998 ms\n", 1.0},
      {"marker without a number", "time=? ms\ntime=4 ms\ntime=6 ms\n", 1.0},
      {"upper-case marker", "TIME=4ms\nTime=6ms\n", 1.0},
  };
  // Exact comparison of doubles works here because the parser returns a rounded value, the same
  // double as the literal.
  for (const auto& c : cases) EXPECT_EQ(parse_jitter(c.output), c.jitter) << c.name;
}

// The percentage comes from the first line that speaks of loss and also carries one. "lost
// contact" has none, so the search goes on to the next line and finds 20. Text without any
// percentage gives 0.0, which is why a caller that must tell "no loss" from "no summary" uses
// loss_from_output instead.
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

// Windows ping in eight display languages: the replies are read by their
// shape ("TTL=" and "=N ms"), the loss from the count of replies wherever
// the summary is not English. Four echoes, three replies of 9, 12 and 10 ms.
TEST(EchoLanguages, WindowsPingInEightLanguages) {
  for (const char* language :
       {"english", "german", "french", "spanish", "portuguese", "italian", "chinese", "japanese"}) {
    const std::string out = fixture(std::string("windows_") + language + ".txt");
    // One capture feeds three readings: the raw times, the jitter from them (mean 10.33, variance
    // 4.67 / 3, root 1.247, so 1.25), and the loss, where three replies to four echoes leave 25%.
    const EchoReplies r = echo_replies(out);
    EXPECT_EQ(r.times, (std::vector<double>{9, 12, 10})) << language;
    EXPECT_EQ(jitter_from_output(out), 1.25) << language;
    EXPECT_EQ(loss_from_output(out, 4), 25.0) << language;
  }
}

// A reply needs both marks on one line: "TTL=" in either case, and a number followed by ms after
// "=" or "<". Each rejected line lacks one of them. "TTL beim" has no equals sign, the summary has
// times but no TTL, and "bytes=32" has no ms. "<1ms" counts as 1, and a decimal comma reads like a
// point.
TEST(EchoLanguages, RepliesByShape) {
  const struct {
    const char* name;
    const char* line;
    std::optional<double> time;  // absent: not a reply
  } cases[] = {
      {"german", "Antwort von 10.0.0.1: Bytes=32 Zeit=14ms TTL=117", 14},
      {"french, blank before ms", "R\u00e9ponse de 10.0.0.1 : octets=32 temps=14 ms TTL=117", 14},
      {"chinese, below a millisecond",
       "\u6765\u81ea 10.0.0.1 \u7684\u56de\u590d: \u5b57\u8282=32 \u65f6\u95f4<1ms TTL=64", 1},
      {"japanese, blank before =",
       "10.0.0.1 \u304b\u3089\u306e\u5fdc\u7b54: \u30d0\u30a4\u30c8\u6570 =32 \u6642\u9593 =14ms TTL=117",
       14},
      {"decimal comma", "64 Bytes von 10.0.0.1: icmp_seq=1 ttl=64 Zeit=0,045 ms", 0.045},
      {"ttl in lower case, linux", "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms", 0.045},
      {"summary line has times but no TTL", "    Minimum = 9ms, Maximum = 12ms, Mittelwert = 10ms",
       std::nullopt},
      {"unreachable, no time", "Antwort von 10.0.0.9: Zielhost nicht erreichbar.", std::nullopt},
      {"TTL expired, no round trip", "Antwort von 10.0.0.254: TTL beim \u00dcbertragen abgelaufen.",
       std::nullopt},
      {"byte count is not a round trip", "Reply: bytes=32 TTL=117", std::nullopt},
  };
  for (const auto& c : cases) {
    const EchoReplies r = echo_replies(c.line);
    if (c.time) {
      EXPECT_EQ(r.lines, 1) << c.name;
      EXPECT_EQ(r.times, std::vector<double>{*c.time}) << c.name;
    } else {
      EXPECT_EQ(r.lines, 0) << c.name;
    }
  }
}

// Without an English summary the loss is 100 x (1 - replies / count), held at zero or above and
// rounded to one decimal. Two replies to ten echoes give 80.0, two to three give 33.3, and two to
// one, a duplicate, give 0.0 instead of -100. A count of zero has no ratio, so the result is
// absent.
TEST(PacketLoss, EnglishSummaryElseCountOfReplies) {
  const struct {
    const char* name;
    std::string output;
    int count;
    std::optional<double> loss;
  } cases[] = {
      // The English summary is believed, whatever the reply lines say.
      {"windows english summary", fixture("windows.txt"), 20, 10.0},
      {"linux summary", fixture("linux_loss.txt"), 10, 10.0},
      // Cut off at the limit: three replies of the twenty asked for.
      {"german run cut at the limit", fixture("windows_german_cut_at_limit.txt"), 20, 85.0},
      {"linux run cut at the limit",
       "PING 10.0.0.1 (10.0.0.1) 56(84) bytes of data.\n"
       "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n"
       "64 bytes from 10.0.0.1: icmp_seq=2 ttl=64 time=0.051 ms\n",
       10, 80.0},
      {"nothing printed before the limit", "", 20, 100.0},
      {"duplicates never make it negative",
       "64 bytes from h: icmp_seq=1 ttl=64 time=1 ms\n64 bytes from h: icmp_seq=1 ttl=64 time=1 ms (DUP!)\n",
       1, 0.0},
      {"every echo answered", fixture("windows_spanish.txt"), 3, 0.0},
      {"one of three lost, one decimal",
       "Antwort von h: Bytes=32 Zeit=9ms TTL=117\nAntwort von h: Bytes=32 Zeit=9ms TTL=117\n", 3, 33.3},
      {"no echo asked for", "", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loss_from_output(c.output, c.count), c.loss) << c.name;
}

// The times 9, 12 and 1 have mean 7.33 and variance 64.67 / 3, whose root is 4.643.
TEST(Jitter, ARunCutAtItsLimitIsReadAsFarAsItGot) {
  // 9, 12 and <1 ms before the limit.
  EXPECT_EQ(jitter_from_output(fixture("windows_german_cut_at_limit.txt")), 4.64);
  // Fewer than two replies: no jitter, where the pure parse says 0.0.
  EXPECT_EQ(jitter_from_output("64 bytes: time=14.2 ms\n"), std::nullopt);
  EXPECT_EQ(parse_jitter("64 bytes: time=14.2 ms\n"), 0.0);
}

// Separates a ping that never started from one that ran and heard nothing. The first fails both
// probes with the same reason. The second is a real finding for the loss, yet leaves jitter
// without the two replies it needs.
TEST(EchoProbes, PingThatCannotRunIsNotMeasured) {
  const CommandRunner failing = [](const Command&) { return Result<std::string>(testing::tool_missing()); };
  for (const Result<double>& r :
       {measure_jitter(failing, "Linux", "127.0.0.1"), measure_packet_loss(failing, "Linux", "127.0.0.1")}) {
    EXPECT_EQ(value_of(r), std::nullopt);
    EXPECT_EQ(failure_of(r), "ping could not be run");
  }
  // Ran, but no reply: the loss is measured (all lost), the jitter is not.
  const CommandRunner silent = [](const Command&) { return Result<std::string>(""); };
  // No replies to the echoes asked for is a total loss, so empty output must not be read as 0.0.
  EXPECT_EQ(value_of(measure_packet_loss(silent, "Windows", "10.0.0.1")), 100.0);
  const Result<double> j = measure_jitter(silent, "Windows", "10.0.0.1");
  EXPECT_EQ(value_of(j), std::nullopt);
  EXPECT_NE(failure_of(j).find("fewer than two replies"), std::string::npos);
}

// Each probe runs exactly one command, and the recorded commands show their different sizes: ten
// echoes within 30 seconds for jitter, twenty within 60 for loss. Both limits allow three seconds
// an echo.
TEST(EchoProbes, CannedOutputThroughTheRunner) {
  std::vector<Command> seen;
  const CommandRunner canned = [&](const Command& c) -> Result<std::string> {
    seen.push_back(c);
    return fixture("windows.txt");
  };
  EXPECT_EQ(value_of(measure_jitter(canned, "Windows", "10.0.0.1")), 1.25);
  EXPECT_EQ(value_of(measure_packet_loss(canned, "Windows", "10.0.0.1")), 10.0);
  // Stops the test here if a probe ran no command or more than one, since the lines below index
  // into the list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].argv, (std::vector<std::string>{"ping", "-n", "10", "10.0.0.1"}));
  EXPECT_EQ(seen[0].time_limit_s, 30.0);
  EXPECT_EQ(seen[1].argv, (std::vector<std::string>{"ping", "-n", "20", "10.0.0.1"}));
  EXPECT_EQ(seen[1].time_limit_s, 60.0);
}

}  // namespace
}  // namespace lumora
