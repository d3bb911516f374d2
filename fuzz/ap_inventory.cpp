// The access points' inventory file (--access-points-file): any text gives
// an inventory or a reason. Every row kept can be found by its own BSSID;
// refusals name lines of the file, in order; the bounds hold.
#include <algorithm>

#include "fuzz_check.h"
#include "rules/ap_inventory.h"

using namespace lumora;
using namespace lumora::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto r = parse_ap_inventory(text);
  if (!r) {
    FUZZ_CHECK(!r.reason().empty());
    return 0;
  }
  const ApInventory& inv = r->inventory;
  FUZZ_CHECK(r->rows <= INVENTORY_MAX_ROWS);
  FUZZ_CHECK(inv.points.size() + r->refused.size() >= r->rows);  // a row is kept or refused (or both: a base)
  FUZZ_CHECK(inv.exact.size() == inv.points.size());
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                            static_cast<std::size_t>(std::count(text.begin(), text.end(), '\r')) + 1;
  std::size_t last = 0;
  for (const auto& f : r->refused) {
    FUZZ_CHECK(!f.reason.empty());
    FUZZ_CHECK(f.line >= 2 && f.line <= lines && f.line >= last);
    last = f.line;
  }
  for (const auto& p : inv.points) {
    FUZZ_CHECK(!p.name.empty());
    FUZZ_CHECK(p.name.size() <= INVENTORY_MAX_FIELD_BYTES && p.building.size() <= INVENTORY_MAX_FIELD_BYTES &&
               p.floor.size() <= INVENTORY_MAX_FIELD_BYTES);
  }
  for (const auto& [bssid, index] : inv.exact) {
    FUZZ_CHECK(index < inv.points.size());
    char text_bssid[13];
    std::snprintf(text_bssid, sizeof text_bssid, "%012llx", static_cast<unsigned long long>(bssid));
    FUZZ_CHECK(find_access_point(inv, text_bssid) == &inv.points[index]);
  }
  for (const auto& [radio, index] : inv.bases) FUZZ_CHECK(index < inv.points.size() && radio < (1ull << 40));
  return 0;
}
