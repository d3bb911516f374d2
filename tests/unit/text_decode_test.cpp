// Byte-to-text decodings of tool output.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/text_decode.h"

namespace lumora {
namespace {

TEST(Decoding, Table) {
  const struct {
    std::string bytes;
    Decoding d;
    std::optional<std::string> text;
  } cases[] = {
      {"plain", Decoding::Utf8Strict, "plain"},
      {"\xc3\xa9t\xc3\xa9", Decoding::Utf8Strict, "\u00e9t\u00e9"},
      {"a\xff"
       "b",
       Decoding::Utf8Strict, std::nullopt},
      {"a\xff"
       "b",
       Decoding::Utf8Lenient, "ab"},
      {"\xc0\xaf", Decoding::Utf8Strict, std::nullopt},          // overlong "/"
      {"\xed\xa0\x80", Decoding::Utf8Strict, std::nullopt},      // surrogate
      {"\xf4\x90\x80\x80", Decoding::Utf8Strict, std::nullopt},  // above U+10FFFF
      {"\xf0\x9f\x93\xb6", Decoding::Utf8Strict, "\U0001F4F6"},
      {"x\xe2\x82", Decoding::Utf8Lenient, "x"},  // truncated at the end
      {"\x80 \x9f \xe9", Decoding::Cp1252Strict, "\u20ac \u0178 \u00e9"},
      {"a\x81z", Decoding::Cp1252Strict, std::nullopt},
      {"a\x8dz", Decoding::Cp1252Strict, std::nullopt},
      {"a\x8fz", Decoding::Cp1252Strict, std::nullopt},
      {"a\x90z", Decoding::Cp1252Strict, std::nullopt},
      {"a\x9dz", Decoding::Cp1252Strict, std::nullopt},
      {"a\x81\x8d\x8f\x90\x9dz", Decoding::Cp1252Lenient, "az"},
      {"SSID : Caf\xe9", Decoding::Cp1252Lenient, "SSID : Caf\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.bytes, c.d), c.text) << static_cast<int>(c.d) << " " << c.bytes;
  }
}

}  // namespace
}  // namespace lumora
