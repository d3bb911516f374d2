// POST /vote-bssid bodies: an accepted vote names a station address in
// canonical form and an official building.
#include "fuzz_check.h"
#include "rules/validate.h"

using namespace lumora;
using namespace lumora::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = parse_vote(fuzz::as_text(data, size));
  if (!r) {
    FUZZ_CHECK(r.failure().status >= 400 && r.failure().status < 500 && !r.reason().empty());
    FUZZ_CHECK(!r.failure().field.empty() && !r.failure().rule.empty());
    return 0;
  }
  const auto& v = *r;
  FUZZ_CHECK(fuzz::is_canonical_bssid(v.bssid));
  FUZZ_CHECK(v.bssid != "00:00:00:00:00:00" && v.bssid != "ff:ff:ff:ff:ff:ff");
  FUZZ_CHECK(is_official_building(v.building));
  return 0;
}
