// The console report: text gauges and the detailed report lines.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "ndt7/loaded_latency.h"
#include "result.h"
#include "score.h"

namespace lumora {

// 58 x U+2550.
extern const std::string SEP;

// A gauge of exactly `width` cells: filled U+2588 then empty U+2591.
std::string bar(double score, int width = 30);

// Which metrics were measured; a probe that could not measure leaves false.
using MeasuredMask = std::array<bool, METRIC_COUNT>;
inline constexpr MeasuredMask ALL_MEASURED = {true, true, true, true, true};

// One metric line of the report.
std::string metric_line(Metric m, double raw, double sub_score);
// The line of a metric that was not measured, as wide as a measured one:
// "not measured" in the value's 12 columns, an empty gauge, "-" as the score.
std::string unmeasured_line(Metric m);

// The weighted total (one decimal) over the measured metrics only, their
// weights scaled to sum to 100; the plain weighted total when all are.
double measured_total(const MetricValues& sub_scores, const MeasuredMask& measured);

// Every line of the report, from the leading empty line to the closing SEP.
// Unmeasured metrics get their own line and one note after the gauge.
std::vector<std::string> report_lines(const MetricValues& raw, const MetricValues& sub_scores, double total,
                                      const Grade& g, const std::optional<double>& score_adjusted,
                                      const std::string& wifi_standard,
                                      const MeasuredMask& measured = ALL_MEASURED);

// The information line shown after the report, outside it and unscored:
// "[i] Latency under load: 63.2 ms downloading, 148.9 ms uploading (idle
// 21.4 ms)", each measured direction's median with one decimal; only the
// measured direction when one was not; absent when neither was.
std::optional<std::string> loaded_latency_line(const Result<LoadedLatency>& download,
                                               const Result<LoadedLatency>& upload, double idle_ms);

}  // namespace lumora
