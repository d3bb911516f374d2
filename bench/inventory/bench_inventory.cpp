// The access points' inventory file: time to read one at its row limit, and
// per lookup, exact and through a radio's base address.
//   bench/inventory/run.sh [BUILD_DIR]
// The file is read at start and again on every change, on one of the
// service's I/O threads; each access-point row of a view is one lookup.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "rules/ap_inventory.h"

using namespace lumora::service;
using Clock = std::chrono::steady_clock;

namespace {

// `rows` rows as a controller writes them: every fourth the base address of
// a radio (…:x0), the others one SSID's BSSID, all quoted names.
std::string inventory_text(std::size_t rows) {
  std::string text = "BSSID,Name,Building,Floor,Model\r\n";
  char line[160];
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t ap = i / 4;
    std::snprintf(line, sizeof line,
                  "f4:db:%02zx:%02zx:%02zx:%02zx,\"AP-%zu, wing %zu\",Building %zu,%zu,AP-515\r\n",
                  ap >> 16 & 0xFF, ap >> 8 & 0xFF, ap & 0xFF,
                  static_cast<std::size_t>(i % 4 ? 0x10 + i % 4 : 0x10), ap, ap % 7, ap % 120, ap % 9);
    text += line;
  }
  return text;
}

template <typename F>
double best_ms(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  volatile std::size_t sink = 0;
  for (const std::size_t rows : {1000ul, 10000ul, INVENTORY_MAX_ROWS}) {
    const std::string text = inventory_text(rows);
    std::size_t named = 0, refused = 0;
    const double ms = best_ms(5, [&] {
      const auto r = parse_ap_inventory(text);
      named = r ? r->inventory.points.size() : 0;
      refused = r ? r->refused.size() : 0;
    });
    std::printf("parse_ap_inventory %7zu rows (%5.1f MiB)  %8.1f ms  (%zu named, %zu refused)\n", rows,
                static_cast<double>(text.size()) / (1 << 20), ms, named, refused);
    sink = sink + named;
  }
  const auto r = parse_ap_inventory(inventory_text(INVENTORY_MAX_ROWS));
  if (!r) return 1;
  const int calls = 1'000'000;
  for (const auto& [what, bssid] :
       {std::pair{"exact", "f4:db:00:12:34:11"}, std::pair{"base address", "f4:db:00:12:34:1e"},
        std::pair{"not named", "00:11:22:33:44:55"}}) {
    const double ms = best_ms(3, [&] {
      for (int i = 0; i < calls; ++i) sink = sink + (find_access_point(r->inventory, bssid) != nullptr);
    });
    std::printf("find_access_point  %-14s %8.1f ns/call\n", what, ms * 1e6 / calls);
  }
  return sink == 0;
}
