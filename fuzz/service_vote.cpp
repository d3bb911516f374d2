// POST /vote-bssid bodies: an accepted vote names a station address in
// canonical form and an official building.
#include "fuzz_check.h"
#include "validate.h"

using namespace lumora;
using namespace lumora::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = parse_vote(fuzz::as_text(data, size));
  if (const auto* e = std::get_if<ApiError>(&r)) {
    FUZZ_CHECK(e->status >= 400 && e->status < 500 && !e->message.empty());
    return 0;
  }
  const auto& v = std::get<Vote>(r);
  FUZZ_CHECK(fuzz::is_canonical_bssid(v.bssid));
  FUZZ_CHECK(v.bssid != "00:00:00:00:00:00" && v.bssid != "ff:ff:ff:ff:ff:ff");
  FUZZ_CHECK(is_official_building(v.building));
  return 0;
}
