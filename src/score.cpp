// Sub-scores, the weighted total and the grade.
#include "score.h"

#include <algorithm>

#include "grade_bands.h"
#include "numtext.h"

namespace lumora {

double clamp(double val, double lo, double hi) { return std::max(lo, std::min(hi, val)); }

double score_metric(double value, double lo, double hi) {
  if (hi == lo) return 0;
  const double ratio = (value - lo) / (hi - lo);
  return round_to(clamp(ratio * 100, 0, 100), 1);
}

double weighted_total(const MetricValues& sub_scores) {
  double sum = 0;
  for (std::size_t m = 0; m < METRIC_COUNT; ++m) {
    sum += (sub_scores[m] * WEIGHTS[m]) / 100;  // multiply, divide, then add
  }
  return round_to(sum, 1);
}

Grade grade(double score) {
  const GradeBand& band = grade_band(score);
  return {std::string(band.letter), std::string(band.label)};
}

}  // namespace lumora
