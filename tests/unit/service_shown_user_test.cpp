// The proxy's user name as the dashboard logs it: letters of every script
// kept, whatever could break or disguise a log line escaped.
#include <gtest/gtest.h>

#include <string>

#include "dashboard/dashboard_parts.h"

namespace lumora::service::dash {
namespace {

struct NameCase {
  const char* what;
  std::string name;
  std::string logged;
};

TEST(ShownUser, KeepsLettersAndEscapesControlsAndInvalidBytes) {
  const NameCase cases[] = {
      {"plain ASCII", "jdoe", "jdoe"},
      {"Danish letter", "\xc3\x98rsted", "\xc3\x98rsted"},
      {"accents and an e-mail address", "jos\xc3\xa9.m\xc3\xbcller@campus.example.edu",
       "jos\xc3\xa9.m\xc3\xbcller@campus.example.edu"},
      {"Cyrillic, Greek, CJK", "\xd0\x98\xd0\xb2\xd0\xb0\xce\xb1\xe7\x94\xb0\xe4\xb8\xad",
       "\xd0\x98\xd0\xb2\xd0\xb0\xce\xb1\xe7\x94\xb0\xe4\xb8\xad"},
      {"four-byte character", "emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
      {"spaces kept", "Ann Lee", "Ann Lee"},
      {"backslash of a Windows domain", "CAMPUS\\jdoe", "CAMPUS\\\\jdoe"},
      {"newline forging a second line", "eve\nlumora-server: dashboard sign-in through the proxy: user root",
       "eve\\x0alumora-server: dashboard sign-in through the proxy: user root"},
      {"carriage return, tab, NUL, ESC, DEL", std::string("a\r\t\0\x1b[31m\x7f", 10),
       "a\\x0d\\x09\\x00\\x1b[31m\\x7f"},
      {"C1 control", "a\xc2\x85z", "a\\xc2\\x85z"},
      {"right-to-left override", "admin\xe2\x80\xaegnp.exe", "admin\\xe2\\x80\\xaegnp.exe"},
      {"line separator", "a\xe2\x80\xa8z", "a\\xe2\\x80\\xa8z"},
      {"Latin-1 byte, not UTF-8", "\xd8rsted", "\\xd8rsted"},
      {"overlong slash", "a\xc0\xafz", "a\\xc0\\xafz"},
      {"UTF-16 surrogate", "a\xed\xa0\x80z", "a\\xed\\xa0\\x80z"},
      {"beyond U+10FFFF", "a\xf4\x90\x80\x80z", "a\\xf4\\x90\\x80\\x80z"},
      {"truncated sequence at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"continuation byte alone", "a\x80z", "a\\x80z"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_user(c.name), c.logged) << c.what;
}

TEST(ShownUser, KeepsTheFirstHundredBytesWithoutSplittingACharacter) {
  const std::string long_ascii(300, 'a');
  EXPECT_EQ(shown_user(long_ascii), std::string(100, 'a'));
  // 99 bytes, then a two-byte letter that would end at byte 101: left out
  // whole rather than cut into an invalid byte.
  const std::string straddling = std::string(99, 'a') + "\xc3\x98" + "rsted";
  EXPECT_EQ(shown_user(straddling), std::string(99, 'a'));
  const std::string letters = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\xc3\x98";
    return s;
  }();
  EXPECT_EQ(shown_user(letters), letters.substr(0, 100));
}

}  // namespace
}  // namespace lumora::service::dash
