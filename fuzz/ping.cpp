// ping output (Linux, macOS and Windows wording): jitter and packet loss.
#include <cmath>

#include "fuzz_check.h"
#include "probes.h"

using namespace lumora;

namespace {
bool has_decimals(double v, int n) {
  const double scale = std::pow(10.0, n);
  return std::fabs(std::round(v * scale) / scale - v) <= 1e-9 * std::max(1.0, std::fabs(v));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const double jitter = parse_jitter(text);
  FUZZ_CHECK(std::isfinite(jitter) && jitter >= 0 && has_decimals(jitter, 2));
  const double loss = parse_packet_loss(text);
  // A percentage of the probes sent: 0 to 100.
  FUZZ_CHECK(std::isfinite(loss) && loss >= 0 && loss <= 100 && has_decimals(loss, 1));
  return 0;
}
