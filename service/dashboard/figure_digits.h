// How the dashboard's JSON and CSV write each figure: one rule per kind of
// figure, by its unit. Scores, milliseconds and Mbit/s carry one decimal;
// dBm, percentages and MHz are whole; shares (0..1) carry two decimals.
// The views compute from the unrounded values (grade letters included) and
// are rounded once, as they are sent.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace lumora::service {

// Decimals per unit. "score" and "share" name the kinds that have no unit
// in run_members.h (a score 0..100; a share of runs 0..1).
struct UnitDigits {
  std::string_view unit;
  int decimals;
};
inline constexpr UnitDigits UNIT_DIGITS[] = {{"score", 1}, {"ms", 1},  {"Mbit/s", 1}, {"dBm", 0},
                                             {"%", 0},     {"MHz", 0}, {"share", 2}};

// The unit of a view's member by its JSON name: a figure or rise of
// run_members.h, or one of the view's own figures (percentiles of the
// score, shares of runs, an hour's median rise); nullopt for counts, times,
// names and anything else.
std::optional<std::string_view> figure_unit(std::string_view member);

// `v` to `decimals` places, half away from zero (within a billionth of a
// half counts as the half); a whole number when `decimals` is 0.
nlohmann::json rounded(double v, int decimals);

// `v` as the member named `member` is sent: a floating-point number with
// its unit's decimals; anything else, or a member without a unit, as it is.
nlohmann::json figure_rounded(std::string_view member, const nlohmann::json& v);

// Every floating-point member of `view` (at any depth) whose name has a
// unit, rounded to its unit's decimals. Members without a unit are left as
// they are.
void round_figures(nlohmann::json& view);

}  // namespace lumora::service
