// Text from outside shown on the console: what display_text replaces and
// what it keeps, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "platform/text_util.h"

namespace lumora {
namespace {

TEST(DisplayText, ControlsBidiAndBrokenUtf8BecomeQuestionMarks) {
  struct Case {
    const char* what;
    std::string raw;
    std::string shown;
  };
  const Case cases[] = {
      {"plain ASCII is kept", "CampusNet", "CampusNet"},
      {"empty", "", ""},
      {"letters beyond ASCII are kept", "Caf\xC3\xA9 \xE5\x9B\xBE\xE4\xB9\xA6\xE9\xA6\x86 \xF0\x9F\x93\xB6",
       "Caf\xC3\xA9 \xE5\x9B\xBE\xE4\xB9\xA6\xE9\xA6\x86 \xF0\x9F\x93\xB6"},
      {"CSI clear screen and cursor home", "Lab\x1B[2J\x1B[H", "Lab?[2J?[H"},
      {"OSC window title ended by BEL", "\x1B]0;owned\x07Net", "?]0;owned?Net"},
      {"line break, carriage return, tab", "a\nb\rc\td", "a?b?c?d"},
      {"NUL and DEL", std::string("a\0b\x7F", 4), "a?b?"},
      {"C1 CSI as UTF-8 (U+009B)",
       "\xC2\x9B"
       "31mred",
       "?31mred"},
      {"C1 range ends U+0080 and U+009F", "\xC2\x80x\xC2\x9F", "?x?"},
      {"NBSP, just past C1, is kept",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"right-to-left override U+202E", "Hall\xE2\x80\xAEtxt.exe", "Hall?txt.exe"},
      {"embeddings and PDF U+202A..U+202D, U+202C", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
       "????"},
      {"isolates U+2066..U+2069", "\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", "?x?y?z?"},
      {"marks LRM, RLM, ALM", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "???"},
      {"neighbours of the marks are kept (U+200D, U+2010, U+2065 is unassigned but not bidi)",
       "\xE2\x80\x8D\xE2\x80\x90\xE2\x81\xA5", "\xE2\x80\x8D\xE2\x80\x90\xE2\x81\xA5"},
      {"C1 byte that is not UTF-8",
       "a\x9B"
       "b",
       "a?b"},
      {"stray continuation bytes, one mark each",
       "a\x80\xBF"
       "b",
       "a??b"},
      {"a cut-short sequence is one mark", "a\xE2\x80", "a?"},
      {"a sequence broken by ASCII: one mark, the ASCII kept",
       "\xE2\x80"
       "A",
       "?A"},
      {"overlong encoding of '/'", "\xC0\xAF", "??"},
      {"overlong ESC cannot sneak through", "\xC0\x9B", "??"},
      {"surrogate half", "\xED\xA0\x80", "???"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"bytes that never start a character", "\xF5\xFF", "??"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_text(c.raw), c.shown) << c.what;
}

}  // namespace
}  // namespace lumora
