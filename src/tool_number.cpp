// Reads the numbers of the tools' text without the C locale's help, so that a
// comma decimal is read the same on every machine.
#include "tool_number.h"

#include "platform/text_util.h"

namespace lumora {
namespace {

constexpr double LARGEST = 1e9;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the number at the start of `s` (sign, digits, one separator
// followed by digits), 0 when there is none.
std::size_t number_length(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const std::size_t first_digit = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == first_digit) return 0;
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && is_digit(s[i + 1])) {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return i;
}

// `s` is exactly a number as number_length() measures it. The digits are
// gathered as one whole number and divided once by a power of ten, so "866.7"
// reads as the double nearest 866.7; fraction digits past the sixth are
// dropped (no tool prints that many).
std::optional<double> number_value(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double whole = 0;
  double fraction = 0, divisor = 1;
  bool after_separator = false;
  for (const char c : s) {
    if (c == '.' || c == ',') {
      after_separator = true;
      continue;
    }
    const double digit = c - '0';
    if (!after_separator) {
      whole = whole * 10 + digit;
      if (whole > LARGEST) return std::nullopt;
    } else if (divisor < 1e6) {
      fraction = fraction * 10 + digit;
      divisor *= 10;
    }
  }
  const double value = (whole * divisor + fraction) / divisor;
  return negative ? -value : value;
}

}  // namespace

std::optional<double> tool_decimal(std::string_view text) {
  const std::string t = trim_text(text);
  const std::size_t n = number_length(t);
  if (n == 0 || n != t.size()) return std::nullopt;
  return number_value(t);
}

std::optional<double> leading_decimal(std::string_view text) {
  const std::string t = trim_text(text);
  const std::size_t n = number_length(t);
  if (n == 0) return std::nullopt;
  return number_value(std::string_view(t).substr(0, n));
}

}  // namespace lumora
