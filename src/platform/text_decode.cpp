// UTF-8 validation and Windows-1252 decoding.
#include "platform/text_decode.h"

#include <array>
#include <cstdint>

namespace lumora {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  // Lead bytes 0xC0 and 0xC1 are left out because two bytes starting with them could only spell
  // values below 0x80, which are overlong. With 0xC2 as the lowest lead, the smallest two-byte
  // result is 0x80, so this length needs no range check after the loop.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  // Has to come before the loop, which reads s[i + k] unchecked. A sequence cut off by the end of
  // the input counts as invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // The lead byte alone does not rule out bad values: E0 80 80 passes the loop with cp 0, which is
  // below 0x800 and refused here.
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

// Copies valid sequences unchanged and differs by mode only at an invalid one. Strict gives up on
// the whole text. Lenient skips a single byte and tries again at the next, so valid text right
// after a broken sequence survives: E2 82 41 loses E2, then 82, and keeps "A".
std::optional<std::string> decode_utf8(std::string_view s, bool strict) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      if (strict) return std::nullopt;
      ++i;  // drop the offending byte
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Stops at three-byte output, which is enough here: the callers pass single bytes or entries of
// 16-bit tables, so cp stays at or below 0xFFFF. 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Windows-1252 bytes 0x80..0x9F; 0 marks the five undefined bytes.
constexpr std::array<std::uint16_t, 32> CP1252_HIGH = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::optional<std::string> decode_cp1252(std::string_view s, bool strict) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    std::uint32_t cp = b;
    // Outside this range a Windows-1252 byte equals its code point: 0xE9 is U+00E9 and is written
    // as C3 A9.
    if (b >= 0x80 && b <= 0x9F) {
      cp = CP1252_HIGH[b - 0x80u];
      // The marker cannot be confused with a real NUL byte, since byte 0x00 does not enter this
      // branch.
      if (cp == 0) {
        if (strict) return std::nullopt;
        continue;
      }
    }
    append_utf8(out, cp);
  }
  return out;
}

// Code page 850 (OEM Western European, the console's code page on many
// European Windows installations), bytes 0x80..0xFF; all are defined.
constexpr std::array<std::uint16_t, 128> CP850_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
    0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

std::string decode_cp850(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Byte 0x82 reads entry 2, U+00E9. The table has an entry for each high byte, so this decoder
    // has no failure to report and returns a plain string.
    append_utf8(out, b < 0x80 ? b : CP850_HIGH[b - 0x80u]);
  }
  return out;
}

}  // namespace

// An unlisted code page and a failed strict decoding both come back absent, so a caller cannot
// tell them apart from the result.
std::optional<std::string> decode_known_code_page(std::string_view bytes, unsigned cp) {
  switch (cp) {
    case 65001:
      return decode_text(bytes, Decoding::Utf8Strict);
    case 1252:
      return decode_text(bytes, Decoding::Cp1252Strict);
    case 850:
      return decode_cp850(bytes);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> decode_text(std::string_view bytes, Decoding d) {
  switch (d) {
    case Decoding::Utf8Strict:
      return decode_utf8(bytes, true);
    case Decoding::Utf8Lenient:
      return decode_utf8(bytes, false);
    case Decoding::Cp1252Strict:
      return decode_cp1252(bytes, true);
    case Decoding::Cp1252Lenient:
      return decode_cp1252(bytes, false);
    case Decoding::SystemDefault:
      // The Linux and macOS version of this function calls decode_text again with Utf8Strict. It
      // must not pass SystemDefault back, or the two would call each other without end.
      return decode_system_default(bytes);
  }
  // Reached only when d holds a value that is none of the enumerators.
  return std::nullopt;
}

}  // namespace lumora
