// The bandwidth-test client, driven through five operations. Each gives its
// figure (or Done), or the reason it failed.
#pragma once
#include <functional>
#include <string>

#include "ndt7/loaded_latency.h"
#include "result.h"

namespace lumora {

struct SpeedTestClient {
  // false when the facility is missing from this build.
  bool available = false;
  // One "[i]" line shown before the first test (who runs the servers and
  // what they publish); empty for none.
  std::string notice;
  // 1. create the client in its secure mode (TLS for every request)
  std::function<Status()> create_secure;
  // 2. select the best (nearest) test server
  std::function<Status()> select_best_server;
  // 3. download test: throughput in bits per second
  std::function<Result<double>()> download;
  // 4. upload test: throughput in bits per second
  std::function<Result<double>()> upload;
  // 5. latency of the selected server in milliseconds
  std::function<Result<double>()> latency;
  // 6. the round trips seen during the download and the upload, for the
  //    latency under load; may be left empty (nothing is then measured)
  std::function<LoadRoundTrips()> round_trips;
};

// The program's real client for the profile's bandwidth-test network
// (locate_url is the network's entry point).
SpeedTestClient make_speedtest_client(const std::string& locate_url);

}  // namespace lumora
