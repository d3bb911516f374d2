// One measurement run, stage by stage, from the header to the closing prompt.
#pragma once
#include <string>

#include "device_profile.h"
#include "platform/background_command.h"
#include "platform/console.h"
#include "platform/http_client.h"
#include "platform/run_command.h"
#include "ndt7/speedtest.h"
#include "probes.h"

namespace lumora {

// Everything a run touches outside itself; the program passes the real
// adapters, tests pass fakes.
struct RunEnv {
  Console console;
  CommandRunner runner;
  HttpClient http;
  SpeedTestClient speed;
  OsFacts facts;
  std::string os;           // os_family()
  std::string server_base;  // collection service
  std::string cache_file;   // registry cache
  std::string echo_host;    // host of the two ping probes
  // The gateway the hop probes echo; empty: the routing tool's default
  // gateway of the Wi-Fi interface.
  std::string gateway_host;
  // Starts the side echo beside each transfer; empty: none is started.
  BackgroundRunner background;
  // Time limits of the two echo runs (seconds).
  double jitter_limit_s = JITTER_TIME_LIMIT_S;
  double loss_limit_s = PACKET_LOSS_TIME_LIMIT_S;
};

// Exit status of a run.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_MISSING_DEPENDENCY = 1;
inline constexpr int EXIT_SPEED_TEST_FAILED = 2;
// An echo probe could not measure: the report was shown, nothing uploaded.
// The same status as a failed speed test: the run has nothing to contribute.
inline constexpr int EXIT_PROBE_FAILED = EXIT_SPEED_TEST_FAILED;

// Start-up check and main run. Returns the process exit status.
int run_program(const RunEnv& env);

// The environment of a real run in this build profile.
RunEnv real_run_env();

}  // namespace lumora
