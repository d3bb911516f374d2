// The detailed report with its text gauges.
#include "report.h"

#include <array>

#include "numtext.h"

namespace lumora {
namespace {

// One row of the report's text for a metric. The unit carries its own leading blank where one is
// wanted, so callers join it to the number directly.
struct DisplayLabel {
  const char* name;
  const char* unit;  // appended to the number text
};
// Indexed by the numeric value of Metric, so the rows must stay in the enum's order; a swapped row
// would label another metric's figure.
constexpr std::array<DisplayLabel, METRIC_COUNT> DISPLAY_LABELS = {{
    {"Download Speed", " Mbps"},
    {"Upload Speed", " Mbps"},
    {"Latency (Ping)", " ms"},
    {"Jitter", " ms"},
    {"Packet Loss", "%"},
}};

// Appends the glyph as a whole string because the block characters take several bytes in UTF-8; a
// count of zero or less gives an empty string.
std::string repeat(const std::string& glyph, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += glyph;
  return out;
}

// Pads ASCII text to `width` characters; longer text is kept whole.
std::string pad_right(const std::string& s, std::size_t width) {
  // The size test comes first because width - s.size() is unsigned and would wrap to a huge count
  // for longer text.
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}
std::string pad_left(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

}  // namespace

const std::string SEP = repeat("\u2550", 58);

// The score is held to 0..100 before scaling, and the cast drops the fraction: 59.9 at width 20
// gives 11.98, so 11 filled and 9 empty cells.
std::string bar(double score, int width) {
  const double limited = clamp(score, 0, 100);
  int filled = static_cast<int>((limited / 100) * width);  // divide first, then multiply
  if (filled < 0) filled = 0;
  if (filled > width) filled = width;
  return repeat("\u2588", filled) + repeat("\u2591", width - filled);
}

std::string metric_line(Metric m, double raw, double sub_score) {
  const DisplayLabel& label = DISPLAY_LABELS[static_cast<std::size_t>(m)];
  // Number and unit are joined before padding, so both share the 12 columns.
  const std::string measured = number_text(raw) + label.unit;
  return "  " + pad_right(label.name, 18) + " " + pad_left(measured, 12) + "   [" + bar(sub_score, 20) +
         "] " + pad_left(fixed_text(sub_score, 1), 5) + "/100  (weight " +
         std::to_string(WEIGHTS[static_cast<std::size_t>(m)]) + "%)";
}

std::string unmeasured_line(Metric m) {
  const DisplayLabel& label = DISPLAY_LABELS[static_cast<std::size_t>(m)];
  // The widths 18, 12, 20 and 5 repeat those in metric_line; change them in both places or the
  // columns drift apart.
  return "  " + pad_right(label.name, 18) + " " + pad_left("not measured", 12) + "   [" +
         std::string(20, ' ') + "] " + pad_left("-", 5) + "/100  (weight " +
         std::to_string(WEIGHTS[static_cast<std::size_t>(m)]) + "%)";
}

// With weights 30 and 20 measured at sub-scores 80 and 50, the result is (2400 + 1000) / 50 =
// 68.0. If no measured metric carries weight, it returns 0.0 instead of dividing by zero.
double measured_total(const MetricValues& sub_scores, const MeasuredMask& measured) {
  if (measured == ALL_MEASURED) return weighted_total(sub_scores);
  double sum = 0;
  int weight = 0;
  for (std::size_t m = 0; m < METRIC_COUNT; ++m) {
    if (!measured[m]) continue;
    sum += sub_scores[m] * WEIGHTS[m];
    weight += WEIGHTS[m];
  }
  return weight == 0 ? 0.0 : round_to(sum / weight, 1);
}

// Only formats: total, grade and adjusted score arrive already computed, and raw and sub-score
// entries of unmeasured metrics are ignored.
std::vector<std::string> report_lines(const MetricValues& raw, const MetricValues& sub_scores, double total,
                                      const Grade& g, const std::optional<double>& score_adjusted,
                                      const std::string& wifi_standard, const MeasuredMask& measured) {
  std::vector<std::string> lines = {"", SEP, "  DETAILED NETWORK REPORT", SEP};
  std::string missing;
  for (int m = 0; m < METRIC_COUNT; ++m) {
    const auto i = static_cast<std::size_t>(m);
    if (!measured[i]) {
      lines.push_back(unmeasured_line(static_cast<Metric>(m)));
      missing += (missing.empty() ? "" : ", ") + std::string(DISPLAY_LABELS[i].name);
      continue;
    }
    lines.push_back(metric_line(static_cast<Metric>(m), raw[i], sub_scores[i]));
  }
  lines.push_back(SEP);
  lines.push_back("  OVERALL SCORE: " + number_text(total) + "/100 [" + g.letter + "] - " + g.label);
  lines.push_back("  " + bar(total, 50));
  if (!missing.empty()) lines.push_back("  (Scored without " + missing + ": not measured)");
  if (score_adjusted) {
    lines.push_back("  (Relative to your " + wifi_standard + " adapter: " + number_text(*score_adjusted) +
                    "/100)");
  }
  lines.push_back(SEP);
  return lines;
}

// A failed direction is left out without its reason.
std::optional<std::string> loaded_latency_line(const Result<LoadedLatency>& download,
                                               const Result<LoadedLatency>& upload, double idle_ms) {
  std::string directions;
  if (download) directions = fixed_text(download->median_ms, 1) + " ms downloading";
  if (upload)
    directions += (directions.empty() ? "" : ", ") + fixed_text(upload->median_ms, 1) + " ms uploading";
  if (directions.empty()) return std::nullopt;
  return "[i] Latency under load: " + directions + " (idle " + fixed_text(idle_ms, 1) + " ms)";
}

}  // namespace lumora
