// Building name matching, the shipped campus tables, the Unicode
// lower-casing under them, and the build-time check of data/buildings.tsv.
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

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so each character counts
// once. "É" is the two bytes C3 89: C3 counts, 89 does not, giving 1. For valid UTF-8 the result
// equals the byte size exactly when the text is pure ASCII, which the campus test relies on.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// One row of the name table. An empty expected value means the typed text must match no building
// at all.
struct MatchCase {
  const char* what;
  const char* typed;
  std::optional<std::string> expected;
};

// The rows fix which differences the matcher ignores: letter case, blanks, hyphens and periods
// anywhere, and whitespace at the ends. So "main-lib-rary" and "Main Library" both come down to
// "mainlibrary". Parentheses, ampersands, accents and inner tabs still count, and a match must
// cover the whole name, never a prefix.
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
  // The label and the typed text go into the failure message, as several rows differ only in
  // punctuation or invisible characters.
  for (const MatchCase& c : cases) {
    EXPECT_EQ(get_standard_name(c.typed), c.expected) << c.what << ": \"" << c.typed << "\"";
  }
}

// The shipped campus, as the program's matcher sees it.
TEST(Locations, ShippedCampusKeepsTheTablesRules) {
  // The sizes are pinned, so adding or removing a row in the tables means updating these numbers
  // too. A wrong size ends the test here, before the detailed counts below.
  ASSERT_EQ(CAMPUS_BUILDINGS.size(), 140u);
  ASSERT_EQ(ALIASES.size(), 37u);

  // Maps each normalised name to its official spelling. The first loop uses it to find names that
  // collide, the alias loop to find nicknames that coincide with an official name.
  std::map<std::string, std::string> by_norm;
  std::size_t longest = 0, with_e_acute = 0, non_ascii = 0;
  for (const std::string& name : CAMPUS_BUILDINGS) {
    // emplace refuses a key that is already present, so two official names with the same
    // normalised form fail here. The map then keeps the earlier one.
    EXPECT_TRUE(by_norm.emplace(normalise_building(name), name).second)
        << name << " matches like another name";
    // Measured in characters rather than bytes, so an accented letter does not make its name look
    // longer.
    longest = std::max(longest, code_points(name));
    with_e_acute += name.find("é") != std::string::npos || name.find("É") != std::string::npos;
    // The comparison is true when a name has at least one multi-byte character, so this counts
    // names, not characters.
    non_ascii += code_points(name) != name.size();
    // The check runs byte by byte. Every byte with the top bit set passes, which lets multi-byte
    // letters through; ASCII bytes must be letters, digits or one of the six listed characters.
    // The cast matters for isalnum, whose behaviour is undefined for negative values other than
    // EOF.
    for (char c : name) {
      const bool allowed = std::isalnum(static_cast<unsigned char>(c)) ||
                           std::string_view(" &.-()").find(c) != std::string_view::npos ||
                           (static_cast<unsigned char>(c) & 0x80);
      EXPECT_TRUE(allowed) << name;
    }
  }
  EXPECT_EQ(longest, 36u);
  // A name with é or É is also counted as non-ASCII, so 1 here and 1 below mean that the accented
  // name is the only name outside ASCII.
  EXPECT_EQ(with_e_acute, 1u);
  EXPECT_EQ(non_ascii, 1u);
  // The opposite direction of the character check: each permitted punctuation mark must occur in
  // at least one official name, and "1" does the same for digits.
  for (const char* needed : {" ", "&", ".", "-", "(", ")", "1"}) {
    EXPECT_TRUE(std::any_of(CAMPUS_BUILDINGS.begin(), CAMPUS_BUILDINGS.end(),
                            [&](const std::string& n) { return n.find(needed) != std::string::npos; }))
        << "no official name with \"" << needed << "\"";
  }

  // Collects the distinct buildings that nicknames lead to, while nick_norms groups the nicknames'
  // targets by normalised text so that equal-matching nicknames end up in one list.
  std::set<std::string> reached;
  std::map<std::string, std::vector<std::string>> nick_norms;
  int shadows = 0;
  for (const auto& [nick, official] : ALIASES) {
    // The target is compared exactly, without normalising, so an alias must spell its official
    // name as the building table does.
    EXPECT_TRUE(std::find(CAMPUS_BUILDINGS.begin(), CAMPUS_BUILDINGS.end(), official) !=
                CAMPUS_BUILDINGS.end())
        << nick << " -> " << official;
    reached.insert(official);
    nick_norms[normalise_building(nick)].push_back(official);
    // A nickname that normalises to an official name is either redundant, when both mean the same
    // building, or shadows that name by leading elsewhere. Redundant ones fail; shadowing ones are
    // counted.
    const auto hit = by_norm.find(normalise_building(nick));
    if (hit != by_norm.end()) {
      EXPECT_NE(hit->second, official) << nick << " only repeats its own building";
      ++shadows;
    }
  }
  // The 37 nicknames share 17 buildings, so several buildings have more than one.
  EXPECT_EQ(reached.size(), 17u);
  // The one permitted shadow is what makes "Student Union" give "Harmon Student Center" in the
  // name table above. A second one would silently redirect another official name.
  EXPECT_EQ(shadows, 1);
  int alike_pairs = 0;
  for (const auto& [norm, officials] : nick_norms) {
    // Only groups of two or more go on, which also makes the indexes 0 and 1 below valid.
    if (officials.size() < 2) continue;
    ++alike_pairs;
    // Pairs are the limit: a third nickname with the same normalised text fails here, as the
    // comparison below looks at the first two only.
    EXPECT_EQ(officials.size(), 2u) << norm;
    EXPECT_EQ(officials[0], officials[1]) << "alike nicknames " << norm << " point to different buildings";
  }
  EXPECT_EQ(alike_pairs, 2);
}

// Inputs and results are compared as UTF-8 bytes. Invalid bytes are copied and lowering goes on
// after them: in "A\xFF\xC3Z" the lead byte C3 has no continuation byte behind it, so it stays,
// and the Z that follows is still lowered.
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
  // The CMake script is read as text from the source tree, not run, so this test works without
  // cmake installed.
  std::ifstream in(std::string(LUMORA_SOURCE_DIR) + "/cmake/unicode_lower.cmake", std::ios::binary);
  ASSERT_TRUE(in);
  // current holds the name of the list being read and is empty outside a set( ... ) block; the
  // loop below appends to lists under that name.
  std::map<std::string, std::vector<std::string>> lists;
  std::string line, current;
  while (std::getline(in, line)) {
    // rfind with position 0 tests only the start of the line. Cutting the four characters of
    // "set(" leaves the list name, which therefore has to stand alone on its line.
    if (line.rfind("set(", 0) == 0) {
      current = line.substr(4);
    } else if (line == ")") {
      // A closing parenthesis alone on its line ends the block, so later lines are ignored until
      // the next set(.
      current.clear();
    } else if (!current.empty()) {
      // Takes what lies between the first and the last quote and splits it at semicolons, the
      // separator of CMake lists. For a line "A;B" that adds the items A and B. A list may run
      // over many lines, since each one appends.
      const auto q1 = line.find('"'), q2 = line.rfind('"');
      std::stringstream items(line.substr(q1 + 1, q2 - q1 - 1));
      std::string item;
      while (std::getline(items, item, ';')) lists[current].push_back(item);
    }
  }
  // Indexing creates an empty list when the name was not found in the file. The size checks below
  // then stop the test.
  const auto& from = lists["LUMORA_LOWER_FROM"];
  const auto& to = lists["LUMORA_LOWER_TO"];
  // The lists are parallel, entry i of one belonging to entry i of the other, so equal sizes are
  // needed before the loop indexes both.
  ASSERT_EQ(from.size(), to.size());
  // Two empty lists would also be equal in size and the loop would then check nothing; the lower
  // bound rules that out.
  ASSERT_GT(from.size(), 1000u);
  for (std::size_t i = 0; i < from.size(); ++i) EXPECT_EQ(unicode_lower(from[i]), to[i]) << from[i];
}

// ---- build-time check of the tables file -----------------------------------

struct GenResult {
  // The raw value of std::system. On POSIX this is a wait status rather than the plain exit code,
  // so the tests compare it with zero only.
  int status;
  std::string output;  // cmake's messages
  std::string cpp;     // generated source, when it succeeded
};

// Writes the table to a file, runs the generator script on it through the shell and reads back its
// messages and the generated source. It needs cmake on the PATH, so callers check have_cmake
// first.
GenResult generate(const std::string& tsv) {
  // Each call its own folder: tests run side by side write their tables at once.
  const testing::ScratchDir scratch("lumora-gen-");
  const fs::path& dir = scratch.path();
  // The temporary stream closes at the end of this statement, so the file is complete before cmake
  // reads it. Binary mode keeps the CRLF line ends that one of the tables tests.
  std::ofstream(dir / "buildings.tsv", std::ios::binary) << tsv;
  // The -D definitions come before -P because cmake sets them for the script only in that order.
  // Standard output goes to the log first and 2>&1 then sends the error messages to the same file.
  const std::string cmd = "cmake -DIN=" + (dir / "buildings.tsv").string() +
                          " -DOUT=" + (dir / "out.cpp").string() + " -P " + LUMORA_SOURCE_DIR +
                          "/cmake/gen_buildings.cmake > " + (dir / "log.txt").string() + " 2>&1";
  GenResult r;
  // Waits for cmake to finish, so the log and the output file can be read straight away.
  r.status = std::system(cmd.c_str());
  std::stringstream log, cpp;
  log << std::ifstream(dir / "log.txt").rdbuf();
  r.output = log.str();
  // Without an output file the source text stays empty.
  if (fs::exists(dir / "out.cpp")) cpp << std::ifstream(dir / "out.cpp").rdbuf();
  r.cpp = cpp.str();
  return r;
}

// Runs a harmless cmake command and succeeds only when the shell could find and run it. The tests
// that call generate skip themselves otherwise, so a missing cmake is not reported as a broken
// table.
bool have_cmake() { return std::system("cmake --version > /dev/null 2>&1") == 0; }

TEST(BuildingsFile, RefusesBrokenTablesNamingTheLine) {
  if (!have_cmake()) GTEST_SKIP() << "cmake is not on PATH";
  const std::pair<const char*, const char*> cases[] = {
      {"building\tMain Library\n# note\nbuilding\tScience Hall\nbuilding\tMain Library\n",
       ":4: official name \"Main Library\" is already listed on line 1"},
      {"building\tÉmile Hall\n\nbuilding\témile-hall\n",
       ":3: official name \"émile-hall\" matches like \"Émile Hall\""},
      {"building\tSt. Clair Hall\r\nbuilding\tst clair hall\r\n",
       ":2: official name \"st clair hall\" matches like"},
      {"building\tMain Library\nalias\tlib\tMain Libary\n",
       ":2: nickname \"lib\" points to \"Main Libary\", which is not an official name"},
      {"building\tMain Library\nbuilding\tMain Library \n",
       ":2: official name \"Main Library \" begins or ends with a blank"},
      {"building\tA\nbldg\tB\n", ":2: unknown line kind \"bldg\""},
      {"building\tA\talias\n", ":1: a building line is"},
      {"building\tA\nalias\tx\n", ":2: an alias line is"},
      {"building\tA\nalias\t-.\tA\n", ":2: nickname \"-.\" has nothing left to match"},
  };
  for (const auto& [tsv, message] : cases) {
    const GenResult r = generate(tsv);
    EXPECT_NE(r.status, 0) << tsv;
    // cmake wraps long messages; compare with the line breaks taken out.
    std::string flat;
    // Turns line breaks into blanks; the next loop then reduces each run of blanks to one. A
    // message wrapped as "is", a line break and two blanks, "already" becomes "is already" again.
    for (char c : r.output) flat += (c == '\n') ? ' ' : c;
    std::string squeezed;
    for (char c : flat) {
      // Drops a blank only when the last character kept is a blank as well. The emptiness test
      // comes first because back() is undefined on an empty string.
      if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;
    }
    EXPECT_NE(squeezed.find(message), std::string::npos) << "expected: " << message << "\ngot: " << r.output;
  }
}

// The input starts with a UTF-8 byte order mark in front of the comment line. The run must still
// succeed, so the mark may not turn that line into an unknown kind.
TEST(BuildingsFile, EscapesNamesIntoCxx) {
  if (!have_cmake()) GTEST_SKIP() << "cmake is not on PATH";
  // Quotes, backslashes and CMake's own list characters survive; non-ASCII
  // bytes become octal escapes that cannot swallow a following hex digit.
  const GenResult r = generate(
      "\xEF\xBB\xBF# campus with awkward names\n"
      "building\tThe \"Quad\" \\ Annex; [old] wing?\n"
      "building\tCafé 2\n"
      "alias\tcafe2\tCafé 2\n"
      "alias\tquad\tThe \"Quad\" \\ Annex; [old] wing?\n");
  ASSERT_EQ(r.status, 0) << r.output;
  // In the generated source the quotes and the backslash are escaped and the question mark is
  // written \?, which C++ reads as a plain question mark. The semicolon and brackets come through
  // unchanged.
  EXPECT_NE(r.cpp.find("    \"The \\\"Quad\\\" \\\\ Annex; [old] wing\\?\",\n"), std::string::npos) << r.cpp;
  // é is the bytes C3 A9, in octal 303 and 251. An octal escape takes at most three digits, so
  // what follows stays separate.
  EXPECT_NE(r.cpp.find("    \"Caf\\303\\251 2\",\n"), std::string::npos) << r.cpp;
  // An alias becomes a pair of nickname and official name, with the same escaping on both sides.
  EXPECT_NE(r.cpp.find("    {\"cafe2\", \"Caf\\303\\251 2\"},\n"), std::string::npos) << r.cpp;
  EXPECT_NE(r.cpp.find("    {\"quad\", \"The \\\"Quad\\\" \\\\ Annex; [old] wing\\?\"},\n"),
            std::string::npos)
      << r.cpp;
}

}  // namespace
}  // namespace lumora
