// Decimal rounding and the number text used in the report and JSON bodies.
#pragma once
#include <string>

namespace lumora {

// Rounds to n decimals: the double nearest to the exact binary value rounded
// to n places, ties (only exact binary halves) to even.
// round_to(2.675, 2) == 2.67, round_to(0.125, 2) == 0.12, round_to(8.5, 0) == 8.
double round_to(double value, int decimals);

// Shortest decimal text that reads back to the same double, with ".0" added
// to integral values: 100.0, 45.67, 0.0.
std::string number_text(double value);

// Fixed-point text with the given decimals ("22.8"), rounded as round_to.
std::string fixed_text(double value, int decimals);

}  // namespace lumora
