// lumora-server(8) as groff renders it: every option --help lists, with the
// whole of its text, so no option or line is lost on the way into roff.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "rules/settings.h"
#include "test_paths.h"

namespace lumora {
namespace {

// Runs `cmd` and returns its standard output.
std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string single_spaced(const std::string& s) {
  std::string out;
  for (const char c : s) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Each option of the help text with its text, single-spaced: "--listen ADDR
// address to listen on (...)".
std::vector<std::string> help_options() {
  std::vector<std::string> out;
  std::istringstream in(service::HELP_TEXT);
  bool listing = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  -", 0) == 0) {
      listing = true;
      out.push_back(line);
    } else if (listing && line.rfind("      ", 0) == 0) {
      out.back() += " " + line;
    } else if (listing && line.empty()) {
      break;
    }
  }
  for (auto& o : out) o = single_spaced(o);
  return out;
}

TEST(ManPage, ListsEveryOptionOfHelpWithItsWholeText) {
  const std::string page = std::string(LUMORA_BUILD_DIR) + "/service/lumora-server.8";
  // Plain ASCII, no hyphenation, lines long enough that no option is split.
  const std::string rendered =
      single_spaced(output_of("groff -man -Tascii -rHY=0 -rLL=400n -P-cbou '" + page + "' 2>&1"));
  ASSERT_NE(rendered.find("OPTIONS"), std::string::npos) << rendered;
  const auto options = help_options();
  ASSERT_GT(options.size(), 10u);
  for (const auto& o : options) EXPECT_NE(rendered.find(o), std::string::npos) << o;
  for (const char* o : {"--settings-file FILE", "--secret-file FILE", "--hash-password", "--help"})
    EXPECT_NE(rendered.find(o), std::string::npos) << o;
  // The page's own prose around the options.
  for (const char* section : {"SYNOPSIS", "DESCRIPTION", "SETTINGS FILE", "FILES", "SIGNALS", "SEE ALSO"})
    EXPECT_NE(rendered.find(section), std::string::npos) << section;
  // groff's own warnings about the page.
  EXPECT_EQ(output_of("groff -man -Tascii -ww -z '" + page + "' 2>&1"), "");
}

}  // namespace
}  // namespace lumora
