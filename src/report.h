// The console report: text gauges and the detailed report lines.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "score.h"

namespace lumora {

// 58 x U+2550.
extern const std::string SEP;

// A gauge of exactly `width` cells: filled U+2588 then empty U+2591.
std::string bar(double score, int width = 30);

// One metric line of the report.
std::string metric_line(Metric m, double raw, double sub_score);

// Every line of the report, from the leading empty line to the closing SEP.
std::vector<std::string> report_lines(const MetricValues& raw, const MetricValues& sub_scores,
                                      double total, const Grade& g,
                                      const std::optional<double>& score_adjusted,
                                      const std::string& wifi_standard);

}  // namespace lumora
