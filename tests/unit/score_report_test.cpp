// Score model, decimal rounding, number text, gauges and the report layout.
#include <gtest/gtest.h>

#include "numtext.h"
#include "report.h"
#include "score.h"

namespace lumora {
namespace {

// Counts code points, so each gauge glyph counts as one character.
std::size_t glyphs(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are left out. The full block is E2 96 88:
  // only E2 passes the test, so it adds one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
// Counts occurrences that do not overlap, moving on by the length of the glyph. The glyph must not
// be empty, or the search would never advance.
std::size_t count_of(const std::string& s, const std::string& glyph) {
  std::size_t n = 0;
  for (auto at = s.find(glyph); at != std::string::npos; at = s.find(glyph, at + glyph.size())) ++n;
  return n;
}
// The filled and the blank cell of a gauge. Each takes three bytes in UTF-8, so widths are
// compared with glyphs() and not with size().
const std::string FULL = "\u2588";
const std::string EMPTY = "\u2591";

// Rounding has to look at the exact binary value. Scaling first would go wrong: 2.675 x 100
// becomes exactly 267.5 in a double, and the fact that the input was below the half is lost.
TEST(Rounding, TiesToEvenOnTheExactBinaryValue) {
  const struct {
    double in;
    int decimals;
    double out;
  } cases[] = {
      {2.675, 2, 2.67},  // the double lies just below 2.675
      {0.125, 2, 0.12},  // exact half: to even
      {0.375, 2, 0.38},  // exact half: to even
      {7.5, 0, 8},      {8.5, 0, 8},   {45.666, 2, 45.67}, {22.835, 1, 22.8},
      {-1.25, 1, -1.2}, {0.0, 2, 0.0}, {99.95, 1, 100.0},  // 99.95 is stored just above the half
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to(c.in, c.decimals), c.out) << c.in << " to " << c.decimals;
  }
}

// The text is the shortest that reads back as the same double. Whole numbers keep ".0", large ones
// are not put in exponent form, and 0.1 + 0.2 needs all 17 digits to differ from 0.3.
TEST(NumberText, ShortestRoundTripWithFraction) {
  const struct {
    double in;
    const char* text;
  } cases[] = {{100.0, "100.0"},
               {45.67, "45.67"},
               {0.0, "0.0"},
               {54.2, "54.2"},
               {0.1 + 0.2, "0.30000000000000004"},
               {20.0, "20.0"},
               {1234567.0, "1234567.0"}};
  for (const auto& c : cases) EXPECT_EQ(number_text(c.in), c.text) << c.in;
}

TEST(ScoreModel, MetricBoundsAndExamples) {
  const struct {
    double value, lo, hi, score;
  } cases[] = {
      {250, 0, 200, 100},    {600, 500, 5, 0},     {5, 500, 5, 100}, {3.0, 500, 5, 100},
      {45.67, 0, 200, 22.8}, {20.0, 500, 5, 97.0}, {0, 100, 0, 100}, {100, 100, 0, 0},
      {150, 100, 0, 0},      {-3, 0, 200, 0},      {7, 7, 7, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(score_metric(c.value, c.lo, c.hi), c.score) << c.value << " in " << c.lo << ".." << c.hi;
  }
}

TEST(ScoreModel, WeightedTotalAndGrades) {
  // The weights are 35, 20, 30, 10 and 5 percent: 7.98 + 2.1 + 29.1 + 10 + 5 = 54.18, rounded to
  // 54.2.
  EXPECT_EQ(weighted_total({22.8, 10.5, 97.0, 100, 100}), 54.2);
  EXPECT_EQ(weighted_total({100, 100, 100, 100, 100}), 100.0);
  EXPECT_EQ(weighted_total({0, 0, 0, 0, 0}), 0.0);
  // Each lower bound belongs to the better grade. Totals have one decimal, so 89.9 is the closest
  // a total can come to 90 without reaching it.
  const struct {
    double score;
    const char* letter;
    const char* label;
  } grades[] = {{100, "A+", "Excellent"}, {90, "A+", "Excellent"},  {89.9, "A", "Great"}, {80, "A", "Great"},
                {79.9, "B", "Good"},      {70, "B", "Good"},        {60, "C", "Fair"},    {59.9, "D", "Poor"},
                {45.0, "D", "Poor"},      {44.9, "F", "Very Poor"}, {0, "F", "Very Poor"}};
  for (const auto& g : grades) {
    const Grade got = grade(g.score);
    EXPECT_EQ(got.letter, g.letter) << g.score;
    EXPECT_EQ(got.label, g.label) << g.score;
  }
}

// The number of filled cells is cut down, not rounded: 99.99 of 20 cells is 19.998 and fills 19,
// so a gauge is full only from 100 on. Scores outside 0 to 100 are clamped.
TEST(Bar, FilledCellsAndWidth) {
  const struct {
    double score;
    int width, filled;
  } cases[] = {{70, 20, 14},   {99.99, 20, 19}, {-5, 20, 0}, {250, 20, 20},
               {54.2, 50, 27}, {22.8, 20, 4},   {0, 30, 0},  {100, 30, 30}};
  for (const auto& c : cases) {
    const std::string b = bar(c.score, c.width);
    EXPECT_EQ(glyphs(b), static_cast<std::size_t>(c.width)) << c.score;
    EXPECT_EQ(count_of(b, FULL), static_cast<std::size_t>(c.filled)) << c.score;
    EXPECT_EQ(b.rfind(FULL, 0) == 0 || c.filled == 0, true);
  }
  // The width is 30 when none is given.
  EXPECT_EQ(glyphs(bar(50)), 30u);
}

TEST(Report, ExampleLinesByteForByte) {
  const MetricValues raw = {45.67, 10.5, 20.0, 0.0, 0.0};
  const MetricValues sub = {22.8, 10.5, 97.0, 100, 100};
  // Builds the expected gauge without calling bar(), so a mistake there cannot hide in the
  // expectation.
  const auto gauge = [](int filled, int width) {
    std::string s;
    for (int i = 0; i < width; ++i) s += i < filled ? FULL : EMPTY;
    return s;
  };
  const std::string down = metric_line(DOWNLOAD, raw[0], sub[0]);
  EXPECT_EQ(down, "  Download Speed       45.67 Mbps   [" + gauge(4, 20) + "]  22.8/100  (weight 35%)");
  // 33 columns up to the unit, 25 for the gauge with its brackets, 10 for the score and 14 for the
  // weight. The size in bytes is larger.
  EXPECT_EQ(glyphs(down), 82u);
  EXPECT_EQ(metric_line(LATENCY, raw[2], sub[2]),
            "  Latency (Ping)          20.0 ms   [" + gauge(19, 20) + "]  97.0/100  (weight 30%)");
  EXPECT_EQ(metric_line(PACKET_LOSS, raw[4], sub[4]),
            "  Packet Loss                0.0%   [" + gauge(20, 20) + "] 100.0/100  (weight 5%)");
  // A measured text longer than its field is not cut.
  EXPECT_EQ(metric_line(DOWNLOAD, 123456789.25, 100).substr(0, 38), "  Download Speed     123456789.25 Mbps");

  const double total = weighted_total(sub);
  const auto lines = report_lines(raw, sub, total, grade(total), std::nullopt, "unknown");
  const std::string sep = [] {
    std::string s;
    for (int i = 0; i < 58; ++i) s += "\u2550";
    return s;
  }();
  // A blank line, three for the title, five metrics, a separator, two for the score and the
  // closing separator. The assertion also protects the indexing below.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], sep);
  EXPECT_EQ(lines[2], "  DETAILED NETWORK REPORT");
  EXPECT_EQ(lines[3], sep);
  EXPECT_EQ(lines[9], sep);
  EXPECT_EQ(lines[10], "  OVERALL SCORE: 54.2/100 [D] - Poor");
  EXPECT_EQ(lines[11], "  " + gauge(27, 50));
  EXPECT_EQ(lines[12], sep);  // no relative line without score_adjusted

  // The relative score is inserted before the closing separator, which moves from place 12 to 13.
  const auto with_rel = report_lines(raw, sub, total, grade(total), 56.8, "802.11n");
  ASSERT_EQ(with_rel.size(), 14u);
  EXPECT_EQ(with_rel[12], "  (Relative to your 802.11n adapter: 56.8/100)");
  EXPECT_EQ(with_rel[13], sep);
}

// The line after the report: each measured direction's median with one
// decimal, and the idle latency; nothing when neither was measured.
TEST(Report, LatencyUnderLoadLine) {
  // Sets the 90th percentile to twice the median, so printing the wrong member would show up in
  // the text.
  const auto figure = [](double median) -> Result<LoadedLatency> {
    LoadedLatency l;
    l.median_ms = median;
    l.p90_ms = median * 2;
    l.samples = 30;
    return l;
  };
  const Result<LoadedLatency> none = fail("3 round-trip samples after the first second");
  struct Case {
    Result<LoadedLatency> down, up;
    double idle;
    std::optional<std::string> line;
  };
  // A median of 0.0419 prints as 0.0 ms but still counts as measured, so its direction is named.
  // Only a failed result removes a direction.
  const Case cases[] = {
      {figure(63.2), figure(148.94), 21.4,
       "[i] Latency under load: 63.2 ms downloading, 148.9 ms uploading (idle 21.4 ms)"},
      {figure(63.25), none, 21.45,
       "[i] Latency under load: 63.2 ms downloading (idle 21.4 ms)"},  // ties to even
      {none, figure(0.0419), 0.02, "[i] Latency under load: 0.0 ms uploading (idle 0.0 ms)"},
      {figure(1234.56), figure(7.0), 3,
       "[i] Latency under load: 1234.6 ms downloading, 7.0 ms uploading (idle 3.0 ms)"},
      {none, none, 21.4, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(loaded_latency_line(c.down, c.up, c.idle), c.line) << c.idle;
}

// A metric a probe could not measure: its line keeps the width and the
// columns of a measured one, and the total is taken over the other metrics.
TEST(Report, NotMeasuredLinesKeepTheLayout) {
  // Goes through every metric, since labels and units differ in length. "not measured" is exactly
  // as long as the 12 columns of a normal value, which keeps the gauge in place.
  for (int m = 0; m < METRIC_COUNT; ++m) {
    const std::string measured = metric_line(static_cast<Metric>(m), 12.5, 50.0);
    const std::string missing = unmeasured_line(static_cast<Metric>(m));
    EXPECT_EQ(glyphs(missing), glyphs(measured)) << missing;
    EXPECT_EQ(missing.find("   ["), measured.find("   [")) << missing;
    EXPECT_EQ(missing.substr(missing.find("/100")), measured.substr(measured.find("/100")));
  }
  EXPECT_EQ(unmeasured_line(JITTER),
            "  Jitter             not measured   [" + std::string(20, ' ') + "]     -/100  (weight 10%)");

  const MetricValues sub = {22.8, 10.5, 97.0, 0, 100};
  MeasuredMask measured = ALL_MEASURED;
  EXPECT_EQ(measured_total(sub, measured), weighted_total(sub));
  // Leaving jitter out means dividing by the remaining weight: 4418 / 90 is 49.1. Counting it as
  // zero would give 44.2 and turn a D into an F.
  measured[JITTER] = false;
  // (22.8 x 35 + 10.5 x 20 + 97 x 30 + 100 x 5) / 90
  EXPECT_EQ(measured_total(sub, measured), 49.1);
  // With nothing measured the remaining weight is zero, and the total is 0.0 instead of a division
  // by zero.
  EXPECT_EQ(measured_total(sub, {false, false, false, false, false}), 0.0);

  const MetricValues raw = {45.67, 10.5, 20.0, 0.0, 0.0};
  const auto lines = report_lines(raw, sub, 49.1, grade(49.1), std::nullopt, "unknown", measured);
  // One line more than the plain report: the note on what was left out stands after the score
  // gauge and before the closing separator. The metric keeps its own place in the list.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[7], unmeasured_line(JITTER));
  EXPECT_EQ(lines[10], "  OVERALL SCORE: 49.1/100 [D] - Poor");
  EXPECT_EQ(lines[12], "  (Scored without Jitter: not measured)");
}

}  // namespace
}  // namespace lumora
