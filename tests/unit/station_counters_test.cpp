// The station dump's transmit counters and the retry share over the
// bandwidth test.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixture.h"
#include "station_counters.h"

namespace lumora {
namespace {

using std::nullopt;
using testing::fixture;

TEST(StationDump, CapturedCounters) {
  const struct {
    const char* name;
    std::string text;
    StationCounters want;
  } cases[] = {
      {"wi-fi 7 station", fixture("iw/station_dump_ath12k_eht.txt"), {8761, 66, 0}},
      {"the first of two stations", fixture("iw/station_dump_two_stations.txt"), {5778, 0, 0}},
      // Multi-link: the station's own totals, not its first link's.
      {"multi-link station, link lines after the totals", fixture("iw/station_dump_mlo.txt"), {9, 3, 0}},
      {"not connected: no station", "", {}},
      {"a link report is no station dump", fixture("iw/link_he_iw5.txt"), {}},
      {"a counter that is not a whole number",
       "Station 8c:3b:ad:12:34:56 (on wlan0)\n\ttx packets:\t12x\n\ttx retries:\t-3\n\ttx failed:\t4\n",
       {nullopt, nullopt, 4}},
      {"a counter past 64 bits",
       "Station 8c:3b:ad:12:34:56 (on wlan0)\n\ttx packets:\t99999999999999999999\n",
       {}},
      {"lines before the station", "\ttx packets:\t5\nStation 8c:3b:ad:12:34:56 (on wlan0)\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iw_station_dump(c.text), c.want) << c.name;
}

TEST(StationDump, RetryShareBetweenTwoReadings) {
  const struct {
    const char* name;
    StationCounters before, after;
    std::optional<double> percent;
  } cases[] = {
      // 100 x 66 / (8570 + 66) = 0.764...
      {"a Wi-Fi 7 test", {191, 33, 0}, {8761, 99, 0}, 0.8},
      {"a quarter retried", {1000, 0, 0}, {1300, 100, 0}, 25.0},
      {"one decimal", {0, 0, 0}, {200, 1, 0}, 0.5},
      {"exactly 100 packets", {0, 0, 0}, {100, 100, 0}, 50.0},
      {"below 100 packets", {0, 0, 0}, {99, 10, 0}, nullopt},
      {"packets went down", {500, 0, 0}, {400, 10, 0}, nullopt},
      {"retries went down", {0, 50, 0}, {400, 10, 0}, nullopt},
      {"failures went down", {0, 0, 5}, {400, 10, 1}, nullopt},
      {"failures unknown", {0, 0, nullopt}, {400, 0, nullopt}, 0.0},
      {"a counter missing before", {nullopt, 0, 0}, {400, 10, 0}, nullopt},
      {"a counter missing after", {0, 0, 0}, {400, nullopt, 0}, nullopt},
      {"nothing read", {}, {}, nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tx_retries_percent(c.before, c.after), c.percent) << c.name;
  // Two captures of one station in the wrong order: its retries went down.
  EXPECT_EQ(tx_retries_percent(parse_iw_station_dump(fixture("iw/station_dump_ath12k_eht.txt")),
                               parse_iw_station_dump(fixture("iw/station_dump_ath12k_eht_v1.txt"))),
            nullopt);
}

}  // namespace
}  // namespace lumora
