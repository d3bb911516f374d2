// The digits the dashboard sends each kind of figure with: one rule per
// unit, found from the member's name, applied at any depth of a view.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard/figure_digits.h"

namespace lumora::service {
namespace {

using nlohmann::json;

TEST(FigureDigits, EachKindHasItsRule) {
  const struct {
    const char* member;
    double value;
    const char* sent;  // the JSON text
  } cases[] = {
      {"median_score", 61.849999999999994, "61.9"},  // a score: one decimal; 61.85 less a hair
      {"median_score", 61.84, "61.8"},
      {"p10_score", 45.25, "45.3"},                  // half away from zero
      {"median", 70.04, "70.0"},                     // a daily or hourly score
      {"median_latency", 12.3456, "12.3"},           // ms: one decimal
      {"download_latency_increase", -2.45, "-2.5"},  // a rise, negative too
      {"median_rise", 104.96, "105.0"},
      {"median_download", 93.75, "93.8"},  // Mbit/s: one decimal
      {"median_rx_rate_mbps", 866.66, "866.7"},
      {"median_signal_dbm", -61.5, "-62"},         // dBm: whole
      {"median_signal", 44.5, "45"},               // percent: whole
      {"channel_width_mhz", 80.0, "80"},           // MHz: whole
      {"poor_share", 0.3333333333333333, "0.33"},  // a share: two decimals
      {"poor_share_adjusted", 0.125, "0.13"},
      {"share", 0.605, "0.61"},
      {"runs", 3.5, "3.5"},  // a count: not a figure, as it is
      {"generated_at", 1.5, "1.5"},
      {"last_run", 1.25, "1.25"},
  };
  for (const auto& c : cases) {
    json view = {{c.member, c.value}};
    round_figures(view);
    EXPECT_EQ(view[c.member].dump(), c.sent) << c.member << " " << c.value;
    EXPECT_EQ(figure_rounded(c.member, json(c.value)).dump(), c.sent) << c.member;
  }
}

// Rows inside arrays and objects are rounded; integers, texts, nulls and
// the grade letters beside the scores are left as they are.
TEST(FigureDigits, WholeViewsAreRoundedInPlace) {
  json view = json::parse(R"({
    "summary": {"runs": 7, "median_score": 59.96, "median_score_grade": "D", "poor_share": 0.42857142857142855},
    "access_points": [{"bssid": "00:11:22:33:44:01", "median_signal_dbm": -70.5, "band": "5 GHz",
                       "median_upload": null, "causes": [{"cause": "coverage", "share": 0.666666}]}],
    "hours": [{"hour": 8, "runs": 4, "median_score": 55.55, "median_rise": 12.25}]
  })");
  round_figures(view);
  EXPECT_EQ(view.dump(), json::parse(R"({
    "summary": {"runs": 7, "median_score": 60.0, "median_score_grade": "D", "poor_share": 0.43},
    "access_points": [{"bssid": "00:11:22:33:44:01", "median_signal_dbm": -71, "band": "5 GHz",
                       "median_upload": null, "causes": [{"cause": "coverage", "share": 0.67}]}],
    "hours": [{"hour": 8, "runs": 4, "median_score": 55.6, "median_rise": 12.3}]
  })")
                             .dump());
}

}  // namespace
}  // namespace lumora::service
