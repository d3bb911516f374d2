// A database's reason on one log line.
#include <gtest/gtest.h>

#include "base/log_escape.h"

namespace lumora::service {
namespace {

TEST(LogEscaped, KeepsEveryReasonOnOneLine) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      // libpq's message: an ERROR line, a DETAIL line, a trailing newline.
      {"PostgreSQL exec: ERROR:  duplicate key\nDETAIL:  Key (id)=(1) already exists.\n",
       "PostgreSQL exec: ERROR:  duplicate key\\nDETAIL:  Key (id)=(1) already exists."},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"C:\\n is not a newline", "C:\\\\n is not a newline"},  // a backslash cannot forge an escape
      {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok"},                    // UTF-8 stays readable
      {"\n\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string got = log_escaped(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
  // A long reason is cut, and says so.
  const std::string cut = log_escaped(std::string(LOG_REASON_MAX + 50, 'x'));
  EXPECT_EQ(cut, std::string(LOG_REASON_MAX, 'x') + "...");
}

}  // namespace
}  // namespace lumora::service
