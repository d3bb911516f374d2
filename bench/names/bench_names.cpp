// Name matching and the registry cache file: time per call.
//   bench/names/run.sh [BUILD_DIR]
// get_standard_name normalises every table row afresh on each call (no
// index); this shows what that costs for the shipped campus, and what loading
// and replacing a cache file costs as it grows.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bssid_resolver.h"
#include "locations.h"

using namespace lumora;
using Clock = std::chrono::steady_clock;

template <typename F>
double per_call_us(int calls, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
}

int main() {
  std::printf("tables: %zu official names, %zu nicknames\n", CAMPUS_BUILDINGS.size(), ALIASES.size());
  volatile std::size_t sink = 0;
  const std::vector<std::pair<const char*, const char*>> inputs = {
      {"nickname, first row", "main lib"},
      {"official, last row", "Writing Center"},
      {"accented, upper case", "ÉMILE LAURENT HALL"},
      {"no match (walks all rows)", "Nowhere Hall"},
  };
  for (const auto& [what, text] : inputs) {
    const double us = per_call_us(20000, [&](int) { sink = sink + get_standard_name(text).has_value(); });
    std::printf("get_standard_name  %-28s %8.2f us/call\n", what, us);
  }

  const std::string path = (std::filesystem::temp_directory_path() / "lumora_bench_cache.json").string();
  for (int entries : {10, 1000, 10000}) {
    BssidCache cache;
    for (int i = 0; i < entries; ++i) {
      char bssid[32];
      std::snprintf(bssid, sizeof bssid, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
                    i & 0xff);
      cache.emplace_back(bssid, CAMPUS_BUILDINGS[static_cast<std::size_t>(i) % CAMPUS_BUILDINGS.size()]);
    }
    const int calls = entries >= 10000 ? 20 : 200;
    const double save_us = per_call_us(calls, [&](int) { _save_cache(cache, path); });
    const double load_us = per_call_us(calls, [&](int) { sink = sink + _load_cache(path).size(); });
    std::printf("cache %6d entries: %8zu bytes, save %9.1f us, load %9.1f us\n", entries,
                static_cast<std::size_t>(std::filesystem::file_size(path)), save_us, load_us);
  }
  std::filesystem::remove(path);
  return 0;
}
