// The latency-under-load rule.
#include "ndt7/loaded_latency.h"

#include <algorithm>
#include <cmath>

namespace lumora {
namespace {

// The q-quantile of sorted values, interpolating linearly between the two
// nearest ranks: rank (n - 1) * q counted from 0.
double quantile(const std::vector<double>& sorted, double q) {
  const double rank = static_cast<double>(sorted.size() - 1) * q;
  const auto below = static_cast<std::size_t>(std::floor(rank));
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  const double part = rank - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * part;
}

}  // namespace

Result<LoadedLatency> loaded_latency(const std::vector<RttSample>& samples, double idle_ms) {
  std::vector<double> ms;
  for (const RttSample& s : samples) {
    if (s.elapsed_us < LOADED_SKIP_US || s.rtt_us <= 0) continue;
    ms.push_back(static_cast<double>(s.rtt_us) / 1000.0);
  }
  if (ms.size() < LOADED_MIN_SAMPLES) {
    return fail(std::to_string(ms.size()) + " round-trip samples after the first second of the transfer (" +
                std::to_string(samples.size()) + " in all); at least " + std::to_string(LOADED_MIN_SAMPLES) +
                " are needed");
  }
  std::sort(ms.begin(), ms.end());
  LoadedLatency out;
  out.median_ms = quantile(ms, 0.5);
  out.p90_ms = quantile(ms, 0.9);
  out.increase_ms = out.median_ms - idle_ms;
  out.samples = ms.size();
  return out;
}

}  // namespace lumora
