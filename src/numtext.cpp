// Decimal rounding on the exact binary value, and shortest number text.
#include "numtext.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace lumora {
namespace {

// Fixed-point text of the exact binary value rounded to `decimals` places,
// ties to even (std::to_chars with a precision rounds exactly like printf).
std::string exact_fixed(double value, int decimals) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return "nan";
  return std::string(buf, r.ptr);
}

}  // namespace

double round_to(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  const std::string text = exact_fixed(value, decimals);
  double out = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ec != std::errc()) return value;
  return out;
}

std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, r.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string fixed_text(double value, int decimals) { return exact_fixed(value, decimals); }

}  // namespace lumora
