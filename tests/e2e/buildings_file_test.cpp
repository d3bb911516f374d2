// The build-time check of data/buildings.tsv: cmake's script run on small
// tables, refusing broken ones by line and escaping names into C++.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scratch_dir.h"
#include "test_paths.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

// ---- build-time check of the tables file -----------------------------------

struct GenResult {
  int status;
  std::string output;  // cmake's messages
  std::string cpp;     // generated source, when it succeeded
};

GenResult generate(const std::string& tsv) {
  // Each call its own folder: tests run side by side write their tables at once.
  const testing::ScratchDir scratch("lumora-gen-");
  const fs::path& dir = scratch.path();
  std::ofstream(dir / "buildings.tsv", std::ios::binary) << tsv;
  const std::string cmd = "cmake -DIN=" + (dir / "buildings.tsv").string() +
                          " -DOUT=" + (dir / "out.cpp").string() + " -P " + LUMORA_SOURCE_DIR +
                          "/cmake/gen_buildings.cmake > " + (dir / "log.txt").string() + " 2>&1";
  GenResult r;
  r.status = std::system(cmd.c_str());
  std::stringstream log, cpp;
  log << std::ifstream(dir / "log.txt").rdbuf();
  r.output = log.str();
  if (fs::exists(dir / "out.cpp")) cpp << std::ifstream(dir / "out.cpp").rdbuf();
  r.cpp = cpp.str();
  return r;
}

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
    for (char c : r.output) flat += (c == '\n') ? ' ' : c;
    std::string squeezed;
    for (char c : flat) {
      if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;
    }
    EXPECT_NE(squeezed.find(message), std::string::npos) << "expected: " << message << "\ngot: " << r.output;
  }
}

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
  EXPECT_NE(r.cpp.find("    \"The \\\"Quad\\\" \\\\ Annex; [old] wing\\?\",\n"), std::string::npos) << r.cpp;
  EXPECT_NE(r.cpp.find("    \"Caf\\303\\251 2\",\n"), std::string::npos) << r.cpp;
  EXPECT_NE(r.cpp.find("    {\"cafe2\", \"Caf\\303\\251 2\"},\n"), std::string::npos) << r.cpp;
  EXPECT_NE(r.cpp.find("    {\"quad\", \"The \\\"Quad\\\" \\\\ Annex; [old] wing\\?\"},\n"),
            std::string::npos)
      << r.cpp;
}

}  // namespace
}  // namespace lumora
