// Sub-scores, the weighted total and the grade.
#include "score.h"

#include <algorithm>

#include "numtext.h"

namespace lumora {
namespace {

struct GradeRow {
  double at_least;
  const char* letter;
  const char* label;
};
// Tested from the top; the first bound the score reaches wins.
constexpr GradeRow GRADES[] = {
    {90, "A+", "Excellent"}, {80, "A", "Great"}, {70, "B", "Good"},
    {60, "C", "Fair"},       {45, "D", "Poor"},
};

}  // namespace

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
  for (const GradeRow& row : GRADES) {
    if (score >= row.at_least) return {row.letter, row.label};
  }
  return {"F", "Very Poor"};
}

}  // namespace lumora
