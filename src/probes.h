// Network probes: the bandwidth test and the two ping-based echo probes.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/run_command.h"
#include "ndt7/speedtest.h"
#include "result.h"

namespace lumora {

// The bandwidth test's figures.
struct Speeds {
  double download = 0;  // Mbps, two decimals
  double upload = 0;    // Mbps, two decimals
  double latency = 0;   // ms, two decimals
  // Latency under load in each direction (not scored), over `latency` as
  // the idle latency: the figures, or why there are none.
  Result<LoadedLatency> download_loaded = fail("no round trips were recorded");
  Result<LoadedLatency> upload_loaded = fail("no round trips were recorded");
  RttSource upload_loaded_source = RttSource::None;  // whose samples upload_loaded is of
};

// Drives the client through its five operations: the three figures, or
// why the test failed; then, when the client has them, reads the round
// trips of its two transfers into the latency under load, which never
// fails the test.
Result<Speeds> measure_speed(const SpeedTestClient& client);

// Time limits of the two echo runs, in seconds.
inline constexpr double JITTER_TIME_LIMIT_S = 30;
inline constexpr double PACKET_LOSS_TIME_LIMIT_S = 60;

// The echo command: ping -n|-c COUNT HOST as an argument vector, both
// streams captured, the exit status ignored, and what it printed before the
// time limit kept.
Command echo_command(const std::string& os, const std::string& host, int count, double limit_s);

// What ping's output says, in any display language. A reply is a line that
// carries the English round-trip marker ("time=", "time<", any case), or, in
// any language, a line with "TTL=" (any case) and a round-trip field "=N ms",
// "=Nms" or "<Nms" (the first such field on the line).
struct EchoReplies {
  std::vector<double> times;  // ms, one per reply that gave a number
  int lines = 0;              // reply lines, malformed ones included
  bool malformed = false;     // a round-trip text such as "1.2.3", or over an hour
};
EchoReplies echo_replies(std::string_view output);

// Jitter: the population standard deviation of the reply times, two
// decimals; absent with fewer than two replies or a malformed one.
std::optional<double> jitter_from_output(std::string_view output);
// The same with a neutral 0.0 where it is absent.
double parse_jitter(std::string_view output);

// The loss percentage of ping's own English summary (the first "N%" word
// on the first line that mentions loss or lost), one decimal; absent when
// there is no such line.
std::optional<double> summary_loss(std::string_view output);
// The same with 0.0 where it is absent.
double parse_packet_loss(std::string_view output);
// The loss of a run of `count` echoes: the English summary when there is
// one, otherwise (count - replies) / count x 100, one decimal (a run cut off
// at its limit, or a summary in another language). Absent for count < 1.
std::optional<double> loss_from_output(std::string_view output, int count);

// The probes: the value, or a short reason why there is none. No value when
// ping cannot be run at all (or its output cannot be decoded); a run cut off
// at its limit is read as far as it got.
Result<double> measure_jitter(const CommandRunner& run, const std::string& os, const std::string& host,
                              int count = 10, double limit_s = JITTER_TIME_LIMIT_S);
Result<double> measure_packet_loss(const CommandRunner& run, const std::string& os, const std::string& host,
                                   int count = 20, double limit_s = PACKET_LOSS_TIME_LIMIT_S);

}  // namespace lumora
