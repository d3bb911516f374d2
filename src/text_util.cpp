// Text helpers shared by the readers of the tools' output.
#include "text_util.h"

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
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                       // U+1680
    if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
      return 3;                                                                    // U+2000..200A, 2028, 2029, 202F
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                       // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                       // U+3000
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

}  // namespace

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
