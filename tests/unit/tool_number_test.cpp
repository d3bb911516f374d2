// Numbers in the tools' text: point or comma decimals, leading numbers.
#include <gtest/gtest.h>

#include <optional>

#include "tool_number.h"

namespace lumora {
namespace {

using std::nullopt;

TEST(ToolNumber, WholeTextAndLeadingNumber) {
  const struct {
    const char* text;
    std::optional<double> whole, leading;
  } cases[] = {
      {"866.7", 866.7, 866.7},
      {"866,7", 866.7, 866.7},
      {" -57 ", -57.0, -57.0},
      {"+3", 3.0, 3.0},
      {"5180.0", 5180.0, 5180.0},
      {"-57 dBm", nullopt, -57.0},
      {"5180 MHz", nullopt, 5180.0},
      {"1.2.3", nullopt, 1.2},
      {"7.", nullopt, 7.0},
      {".5", nullopt, nullopt},
      {"-", nullopt, nullopt},
      {"", nullopt, nullopt},
      {"abc", nullopt, nullopt},
      {"1e5", nullopt, 1.0},
      {"1000000000", 1e9, 1e9},
      {"1000000001", nullopt, nullopt},
      {"0.1234567", 0.123456, 0.123456},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_decimal(c.text), c.whole) << c.text;
    EXPECT_EQ(leading_decimal(c.text), c.leading) << c.text;
  }
}

}  // namespace
}  // namespace lumora
