// The Unicode lower-casing under building name matching, and its agreement
// with the build-time check's table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/unicode_case.h"
#include "test_paths.h"

namespace lumora {
namespace {

TEST(UnicodeCase, LowerTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"ABC xyz 019 &().-", "abc xyz 019 &().-"},
      {"É", "é"},
      {"ÀÖØÞ", "àöøþ"},  // Latin-1 letters either side of the multiplication sign
      {"×÷", "×÷"},      // ...which has no case
      {"ĀĂĄ", "āăą"},    // alternating upper/lower runs
      {"İ", "i\u0307"},  // the one letter whose lower case is two code points
      {"ΣΑΣ", "σασ"},    // no final-sigma rule
      {"ẞ", "ß"},
      {"\u212A", "k"},               // Kelvin sign to ASCII
      {"ＡＢ", "ａｂ"},              // fullwidth
      {"\U00010400", "\U00010428"},  // Deseret, beyond the BMP
      {"Ǆ ǅ", "ǆ ǆ"},                // title case
      {"日本", "日本"},
      {"A\xFF\xC3Z", "a\xFF\xC3z"},  // bytes that are not UTF-8 stay
      {"\xC0\xAF", "\xC0\xAF"},      // overlong encoding is not a character
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << in;
}

// The build-time check lowers names with cmake/unicode_lower.cmake, the
// program with the C++ table; both must agree on every character.
TEST(UnicodeCase, BuildCheckTableAgreesWithTheProgram) {
  std::ifstream in(std::string(LUMORA_SOURCE_DIR) + "/cmake/unicode_lower.cmake", std::ios::binary);
  ASSERT_TRUE(in);
  std::map<std::string, std::vector<std::string>> lists;
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.rfind("set(", 0) == 0) {
      current = line.substr(4);
    } else if (line == ")") {
      current.clear();
    } else if (!current.empty()) {
      const auto q1 = line.find('"'), q2 = line.rfind('"');
      std::stringstream items(line.substr(q1 + 1, q2 - q1 - 1));
      std::string item;
      while (std::getline(items, item, ';')) lists[current].push_back(item);
    }
  }
  const auto& from = lists["LUMORA_LOWER_FROM"];
  const auto& to = lists["LUMORA_LOWER_TO"];
  ASSERT_EQ(from.size(), to.size());
  ASSERT_GT(from.size(), 1000u);
  for (std::size_t i = 0; i < from.size(); ++i) EXPECT_EQ(unicode_lower(from[i]), to[i]) << from[i];
}

}  // namespace
}  // namespace lumora
