// Building name matching and the shipped campus tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "locations.h"
#include "platform/unicode_case.h"
#include "scratch_dir.h"
#include "test_paths.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

struct MatchCase {
  const char* what;
  const char* typed;
  std::optional<std::string> expected;
};

TEST(Locations, GetStandardNameTable) {
  const MatchCase cases[] = {
      {"exact", "Main Library", "Main Library"},
      {"letter case", "mAIN lIBRARY", "Main Library"},
      {"blanks removed", "MainLibrary", "Main Library"},
      {"extra blanks inside", "Main   Library", "Main Library"},
      {"hyphens", "Rutherford Meyer Hall", "Rutherford-Meyer Hall"},
      {"hyphen typed anywhere", "main-lib-rary", "Main Library"},
      {"periods", "JP Morgan Hall", "J. P. Morgan Hall"},
      {"periods added", "st.clair.hall", "St. Clair Hall"},
      {"surrounding whitespace", " \t Main Library \r\n", "Main Library"},
      {"tab inside does not count as a blank", "Main\tLibrary", std::nullopt},
      {"non-breaking space inside is not a blank", "Main\u00A0Library", std::nullopt},
      {"parentheses typed", "graduate housing (tower b)", "Graduate Housing (Tower B)"},
      {"parentheses left out", "Graduate Housing Tower B", std::nullopt},
      {"ampersand typed", "arts&media center", "Arts & Media Center"},
      {"ampersand spelled out", "Arts and Media Center", std::nullopt},
      {"digits", "lecture hall 100", "Lecture Hall 100"},
      {"accented name in upper case", "ÉMILE LAURENT HALL", "Émile Laurent Hall"},
      {"accented name in lower case", "émile laurent hall", "Émile Laurent Hall"},
      {"accent dropped", "Emile Laurent Hall", std::nullopt},
      {"decomposed accent is a different text", "E\u0301mile Laurent Hall", std::nullopt},
      {"nickname", "hutch", "Hutchins Library"},
      {"nickname in formal mixed case", "eleanor r hutchins memorial library", "Hutchins Library"},
      {"alike nicknames, first", "comp sci", "Computer Science Building"},
      {"alike nicknames, second", "COMPSCI", "Computer Science Building"},
      {"other alike pair, first", "the rec", "Recreation Center"},
      {"other alike pair, second", "The Rec.", "Recreation Center"},
      {"shadowed official name gives the nickname's building", "Student Union", "Harmon Student Center"},
      {"shadowed name in any spelling", "student-union.", "Harmon Student Center"},
      {"prefix is not a match", "Main Libr", std::nullopt},
      {"longer text is not a match", "Main Library Annex", std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks only", "    ", std::nullopt},
      {"only removed characters", " - . ", std::nullopt},
      {"unknown", "Nowhere Hall", std::nullopt},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(get_standard_name(c.typed), c.expected) << c.what << ": \"" << c.typed << "\"";
  }
}

// The shipped campus, as the program's matcher sees it.
TEST(Locations, ShippedCampusKeepsTheTablesRules) {
  ASSERT_EQ(CAMPUS_BUILDINGS.size(), 140u);
  ASSERT_EQ(ALIASES.size(), 37u);

  std::map<std::string, std::string> by_norm;
  std::size_t longest = 0, with_e_acute = 0, non_ascii = 0;
  for (const std::string& name : CAMPUS_BUILDINGS) {
    EXPECT_TRUE(by_norm.emplace(normalise_building(name), name).second)
        << name << " matches like another name";
    longest = std::max(longest, code_points(name));
    with_e_acute += name.find("é") != std::string::npos || name.find("É") != std::string::npos;
    non_ascii += code_points(name) != name.size();
    for (char c : name) {
      const bool allowed = std::isalnum(static_cast<unsigned char>(c)) ||
                           std::string_view(" &.-()").find(c) != std::string_view::npos ||
                           (static_cast<unsigned char>(c) & 0x80);
      EXPECT_TRUE(allowed) << name;
    }
  }
  EXPECT_EQ(longest, 36u);
  EXPECT_EQ(with_e_acute, 1u);
  EXPECT_EQ(non_ascii, 1u);
  for (const char* needed : {" ", "&", ".", "-", "(", ")", "1"}) {
    EXPECT_TRUE(std::any_of(CAMPUS_BUILDINGS.begin(), CAMPUS_BUILDINGS.end(),
                            [&](const std::string& n) { return n.find(needed) != std::string::npos; }))
        << "no official name with \"" << needed << "\"";
  }

  std::set<std::string> reached;
  std::map<std::string, std::vector<std::string>> nick_norms;
  int shadows = 0;
  for (const auto& [nick, official] : ALIASES) {
    EXPECT_TRUE(std::find(CAMPUS_BUILDINGS.begin(), CAMPUS_BUILDINGS.end(), official) !=
                CAMPUS_BUILDINGS.end())
        << nick << " -> " << official;
    reached.insert(official);
    nick_norms[normalise_building(nick)].push_back(official);
    const auto hit = by_norm.find(normalise_building(nick));
    if (hit != by_norm.end()) {
      EXPECT_NE(hit->second, official) << nick << " only repeats its own building";
      ++shadows;
    }
  }
  EXPECT_EQ(reached.size(), 17u);
  EXPECT_EQ(shadows, 1);
  int alike_pairs = 0;
  for (const auto& [norm, officials] : nick_norms) {
    if (officials.size() < 2) continue;
    ++alike_pairs;
    EXPECT_EQ(officials.size(), 2u) << norm;
    EXPECT_EQ(officials[0], officials[1]) << "alike nicknames " << norm << " point to different buildings";
  }
  EXPECT_EQ(alike_pairs, 2);
}

}  // namespace
}  // namespace lumora
