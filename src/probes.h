// Network probes: the bandwidth test and the two ping-based echo probes.
#pragma once
#include <string>
#include <string_view>

#include "platform/run_command.h"
#include "platform/speedtest.h"

namespace lumora {

struct SpeedOutcome {
  bool ok = false;
  double download = 0;  // Mbps, two decimals
  double upload = 0;    // Mbps, two decimals
  double latency = 0;   // ms, two decimals
  std::string error;    // why the test failed, when !ok
};

// Drives the client through its five operations.
SpeedOutcome measure_speed(const SpeedTestClient& client);

// The echo command: ping -n|-c COUNT HOST as an argument vector.
Command echo_command(const std::string& os, const std::string& host, int count, double limit_s);

// Jitter (population standard deviation of the reply times) from ping
// output, two decimals; 0.0 with fewer than two samples or a bad sample.
double parse_jitter(std::string_view output);
// The loss percentage from ping output, one decimal; 0.0 when none.
double parse_packet_loss(std::string_view output);

double measure_jitter(const CommandRunner& run, const std::string& os, const std::string& host,
                      int count = 10);
double measure_packet_loss(const CommandRunner& run, const std::string& os,
                           const std::string& host, int count = 20);

}  // namespace lumora
