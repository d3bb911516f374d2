// ndt7 Measurement messages from the server.
#include <cmath>
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "ndt7/ndt7_protocol.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto m = ndt7::parse_measurement(text);
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(m.has_value() == (!doc.is_discarded() && doc.is_object()));
  if (!m) return 0;
  for (const auto* v : {&m->app_num_bytes, &m->bytes_acked, &m->bytes_received}) {
    for (const auto* t : {&m->app_elapsed_us, &m->tcp_elapsed_us}) {
      if (*v && *t) {
        const double bps = ndt7::bits_per_second(**v, **t);
        FUZZ_CHECK(std::isfinite(bps) && bps >= 0);
      }
    }
  }
  return 0;
}
