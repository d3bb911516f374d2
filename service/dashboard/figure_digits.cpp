#include "dashboard/figure_digits.h"

#include <algorithm>
#include <cmath>

#include "run_members.h"

namespace lumora::service {
namespace {

// The views' figures that are not a run member's median or rise.
struct OtherFigure {
  std::string_view member, unit;
};
constexpr OtherFigure OTHER_FIGURES[] = {
    {"p10_score", "score"}, {"p10", "score"},      {"p25", "score"},        {"median", "score"},
    {"p75", "score"},       {"p90", "score"},      {"poor_share", "share"}, {"poor_share_adjusted", "share"},
    {"share", "share"},     {"median_rise", "ms"},
};

std::optional<int> decimals_of(std::string_view unit) {
  for (const UnitDigits& u : UNIT_DIGITS)
    if (u.unit == unit) return u.decimals;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> figure_unit(std::string_view member) {
  if (member.empty()) return std::nullopt;
  for (const RunMember& r : RUN_MEMBERS) {
    // A rise is a difference of two latencies.
    if (!r.rise.empty() && r.rise == member) return std::string_view("ms");
    if (r.figure != member) continue;
    if (r.scale == BinScale::Band) return std::nullopt;  // a band's name
    // The scores have no unit of their own.
    if (r.unit.empty())
      return (r.aggregate & AGG_SHARE) ? std::optional<std::string_view>("score") : std::nullopt;
    return r.unit;
  }
  for (const OtherFigure& o : OTHER_FIGURES)
    if (o.member == member) return o.unit;
  return std::nullopt;
}

nlohmann::json rounded(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  if (decimals <= 0) return static_cast<std::int64_t>(std::llround(v + std::copysign(1e-9, v)));
  const double scale = std::pow(10.0, decimals);
  // A value a hair from a half is the half (a median between two tenths,
  // 61.85, arrives as 61.849999999999994) and goes away from zero. The
  // result is the nearest double to the rounded value, whose shortest text
  // is 61.9.
  const double x = v * scale;
  return std::round(x + std::copysign(1e-9 * std::max(1.0, std::fabs(x)), x)) / scale;
}

nlohmann::json figure_rounded(std::string_view member, const nlohmann::json& v) {
  if (!v.is_number_float()) return v;
  const auto unit = figure_unit(member);
  const auto d = unit ? decimals_of(*unit) : std::nullopt;
  return d ? rounded(v.get<double>(), *d) : v;
}

void round_figures(nlohmann::json& view) {
  if (view.is_array()) {
    for (auto& x : view) round_figures(x);
    return;
  }
  if (!view.is_object()) return;
  for (auto& [k, v] : view.items()) {
    if (v.is_structured()) {
      round_figures(v);
      continue;
    }
    if (v.is_number_float()) v = figure_rounded(k, v);
  }
}

}  // namespace lumora::service
