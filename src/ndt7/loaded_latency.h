// Latency under load: the round trips seen while the bandwidth test moves
// data, and the rule that turns them into a figure. Shown after the report
// and uploaded, never scored.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace lumora {

// One round-trip estimate taken during a transfer.
struct RttSample {
  std::int64_t elapsed_us = 0;  // since the transfer began
  std::int64_t rtt_us = 0;      // the TCP sender's smoothed round trip
};

// Whose view of the connection the samples are: the client's own socket,
// or the server's TCPInfo in its Measurement messages.
enum class RttSource { None, Client, Server };

// The samples of one direction and where they came from.
struct RttSeries {
  std::vector<RttSample> samples;
  RttSource source = RttSource::None;
};

// Both directions of one bandwidth test.
struct LoadRoundTrips {
  RttSeries download;
  RttSeries upload;
};

// The first second of a transfer is TCP's slow start: its round trips are
// not those of a loaded link yet.
inline constexpr std::int64_t LOADED_SKIP_US = 1'000'000;
// Fewer samples than this after the first second: no figure.
inline constexpr std::size_t LOADED_MIN_SAMPLES = 10;

struct LoadedLatency {
  double median_ms = 0;
  double p90_ms = 0;
  double increase_ms = 0;   // median over the idle latency (negative if below it)
  std::size_t samples = 0;  // how many samples the figures are of
};

// The rule: the samples of the first second (by their elapsed time) are
// dropped, and so are samples without a round trip (0); of the rest, the median and the 90th percentile (both
// by linear interpolation between the nearest ranks, so an even count's median is the mean of the middle
// two), in ms, and the median's increase over `idle_ms`. Fewer than LOADED_MIN_SAMPLES left: why there is no
// figure.
Result<LoadedLatency> loaded_latency(const std::vector<RttSample>& samples, double idle_ms);

}  // namespace lumora
