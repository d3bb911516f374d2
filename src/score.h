// The quality score model: five raw measurements to 0-100 sub-scores, a
// weighted total and a letter grade.
#pragma once
#include <array>
#include <string>
#include <utility>

namespace lumora {

// Metric keys in metric order.
enum Metric { DOWNLOAD = 0, UPLOAD, LATENCY, JITTER, PACKET_LOSS, METRIC_COUNT };
inline constexpr std::array<const char*, METRIC_COUNT> METRIC_KEYS = {"download", "upload", "latency",
                                                                      "jitter", "packet_loss"};

// A value per metric, in metric order.
using MetricValues = std::array<double, METRIC_COUNT>;

// Percent of the total; they sum to 100.
inline constexpr std::array<int, METRIC_COUNT> WEIGHTS = {35, 20, 30, 10, 5};

// (lo, hi): lo scores 0, hi scores 100; less-is-better metrics run high to low.
inline constexpr std::array<std::pair<double, double>, METRIC_COUNT> THRESHOLDS = {
    {{0, 200}, {0, 100}, {500, 5}, {100, 0}, {100, 0}}};

struct Grade {
  std::string letter;
  std::string label;
};

double clamp(double val, double lo, double hi);
// 0-100 sub-score with one decimal.
double score_metric(double value, double lo, double hi);
// Sum of sub-score x weight / 100 in metric order, rounded to one decimal.
double weighted_total(const MetricValues& sub_scores);
Grade grade(double score);

}  // namespace lumora
