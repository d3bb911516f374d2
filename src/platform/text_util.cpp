// Text helpers shared by the readers of the tools' output.
#include "platform/text_util.h"

namespace lumora {
namespace {

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// Byte length of the whitespace character that starts `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (is_ascii_space(b(0))) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (s.size() >= 3) {
    const unsigned c0 = b(0), c1 = b(1), c2 = b(2);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
      return 3;                                            // U+2000..200A, 2028, 2029, 202F
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Byte length of the whitespace character that ends `s`, or 0. In valid
// UTF-8 a multi-byte character can only end where its last byte is.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (space_at_front(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// Characters that are valid UTF-8 but never printed as they are: ranges of
// code points, inclusive.
struct Unsafe {
  char32_t first, last;
};
constexpr Unsafe UNSAFE_FOR_DISPLAY[] = {
    {0x00, 0x1F},      // C0 controls: ESC starts terminal sequences, CR/LF break the line
    {0x7F, 0x9F},      // DEL and the C1 controls (U+009B is a one-character CSI)
    {0x061C, 0x061C},  // ARABIC LETTER MARK
    {0x200E, 0x200F},  // LEFT-TO-RIGHT and RIGHT-TO-LEFT MARK
    {0x202A, 0x202E},  // bidirectional embeddings, PDF and overrides
    {0x2066, 0x2069},  // bidirectional isolates and PDI
};

bool unsafe_for_display(char32_t c) {
  for (const Unsafe& u : UNSAFE_FOR_DISPLAY) {
    if (c >= u.first && c <= u.last) return true;
  }
  return false;
}

// The code point at the start of `s` and its length in bytes, or a length
// of 0 with `bad` set to the length of the ill-formed part there (at
// least 1): the longest prefix that could still have begun a valid
// sequence.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
  std::size_t bad = 0;
};

Decoded decode_one(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned c0 = b(0);
  if (c0 < 0x80) return {c0, 1, 0};
  std::size_t need = 0;
  char32_t code = 0;
  // The second byte's range depends on the first (no overlong forms, no
  // surrogates, nothing past U+10FFFF); later bytes are 0x80..0xBF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, code = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, code = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, code = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};  // a continuation byte, C0, C1 or F5..FF: never a start
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {0, 0, i};  // cut short at the end
    const unsigned c = b(i);
    const bool fits = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!fits) return {0, 0, i};
    code = (code << 6) | (c & 0x3F);
  }
  return {code, need + 1, 0};
}

}  // namespace

std::string display_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = decode_one(s);
    if (d.length == 0) {
      out += '?';
      s.remove_prefix(d.bad);
      continue;
    }
    if (unsafe_for_display(d.code)) {
      out += '?';
    } else {
      out.append(s.substr(0, d.length));
    }
    s.remove_prefix(d.length);
  }
  return out;
}

std::string trim_text(std::string_view s) {
  while (const std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (const std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return std::string(s);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split_at(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, hit - start));
    start = hit + 1;
  }
}

}  // namespace lumora
