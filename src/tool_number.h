// Numbers as the Wi-Fi and network tools print them: a decimal with a point
// or, in some display languages, a comma ("866.7", "866,7", "-57", "5180.0").
#pragma once
#include <optional>
#include <string_view>

namespace lumora {

// The whole of `text` (blanks around it allowed) read as an optionally
// signed decimal: digits, then at most one "." or "," and more digits. Absent
// for anything else, for no digits at all, and beyond 1e9 in magnitude.
std::optional<double> tool_decimal(std::string_view text);

// The number that `text` starts with (after blanks), up to the first
// character that cannot continue it: "-57 dBm" -> -57, "5180 MHz" -> 5180,
// "866.7 MBit/s" -> 866.7. Absent when `text` does not start with one.
std::optional<double> leading_decimal(std::string_view text);

}  // namespace lumora
