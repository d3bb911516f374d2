// The grade bands of a 0-100 score. The console program prints them in its
// report, and the service counts runs by them and sends each figure's letter
// to the dashboard, so the bands live here and nowhere else.
#pragma once

#include <string_view>

namespace lumora {

struct GradeBand {
  double at_least;
  std::string_view letter;
  std::string_view label;
};

// Tested from the top; the first bound the score reaches wins. A score below
// the last one gets LOWEST_GRADE.
inline constexpr GradeBand GRADE_BANDS[] = {
    {90, "A+", "Excellent"}, {80, "A", "Great"}, {70, "B", "Good"}, {60, "C", "Fair"}, {45, "D", "Poor"},
};
inline constexpr GradeBand LOWEST_GRADE = {0, "F", "Very Poor"};

// The band of `score`.
constexpr const GradeBand& grade_band(double score) {
  for (const GradeBand& band : GRADE_BANDS)
    if (score >= band.at_least) return band;
  return LOWEST_GRADE;
}

// A run scoring below this is graded D or F: a poor run.
inline constexpr double POOR_SCORE_BELOW = 60;
static_assert(grade_band(POOR_SCORE_BELOW).letter == "C" && grade_band(59.9).letter == "D");

}  // namespace lumora
