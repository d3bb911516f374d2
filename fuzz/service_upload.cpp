// POST /log-wifi bodies: an accepted upload holds only values inside the
// documented ranges.
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "rules/validate.h"

using namespace lumora;
using namespace lumora::service;

namespace {
bool in_range(double v, double hi) { return std::isfinite(v) && v >= 0 && v <= hi; }
bool no_control(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = parse_upload(fuzz::as_text(data, size));
  if (!r) {
    FUZZ_CHECK(r.failure().status >= 400 && r.failure().status < 500 && !r.reason().empty());
    FUZZ_CHECK(!r.failure().field.empty() && !r.failure().rule.empty());
    return 0;
  }
  const auto& m = *r;
  // The first member once more, just after the opening brace: the body is
  // then refused, naming that member, rather than one copy kept silently.
  const std::string_view body = fuzz::as_text(data, size);
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  FUZZ_CHECK(doc.is_object());
  if (!doc.empty()) {
    const std::string name = doc.begin().key();
    std::string twice(body);
    twice.insert(twice.find('{') + 1, nlohmann::json(name).dump() + ":null,");
    const auto again = parse_upload(twice);
    FUZZ_CHECK(!again && again.failure().status == 422 &&
               again.reason().find(": must appear once;") != std::string::npos);
  }
  FUZZ_CHECK(is_official_building(m.location));
  FUZZ_CHECK(in_range(m.download, MAX_THROUGHPUT_MBPS) && in_range(m.upload, MAX_THROUGHPUT_MBPS));
  FUZZ_CHECK(in_range(m.latency, MAX_TIME_MS) && in_range(m.jitter, MAX_TIME_MS));
  FUZZ_CHECK(in_range(m.packet_loss, MAX_PERCENT) && in_range(m.score, MAX_PERCENT));
  if (m.score_adjusted) FUZZ_CHECK(in_range(*m.score_adjusted, MAX_PERCENT));
  FUZZ_CHECK(m.ssid.size() <= MAX_SSID_BYTES && no_control(m.ssid) && fuzz::is_utf8(m.ssid));
  if (m.bssid) FUZZ_CHECK(fuzz::is_canonical_bssid(*m.bssid));
  if (m.device_os)
    FUZZ_CHECK(m.device_os->size() <= MAX_DEVICE_OS_BYTES && no_control(*m.device_os) &&
               fuzz::is_utf8(*m.device_os));
  return 0;
}
