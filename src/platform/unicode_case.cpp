// Table-driven Unicode lower-casing (see unicode_case.h).
#include "platform/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/unicode_case_table.h"

namespace lumora {
namespace {

using unicode_case_detail::LOWER_MULTI;
using unicode_case_detail::LOWER_RUNS;

// Covers all four UTF-8 lengths, because unicode_lower also passes code points above U+FFFF. It
// does not check cp itself; decode_at has already refused surrogates and values above U+10FFFF in
// the input.
void append_utf8(std::string& out, char32_t cp) {
  const auto u = static_cast<std::uint32_t>(cp);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0
// when the bytes there are not one (overlong, surrogate, out of range, cut).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  // Goes through unsigned char first: where char is signed, a byte such as 0xC3 would otherwise
  // widen to 0xFFFFFFC3 and fail the range tests below.
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k])); };
  const std::uint32_t b0 = b(i);
  std::size_t len = 0;
  std::uint32_t v = 0, min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // min is the smallest code point that needs this many bytes; the check after the loop uses it
    // to refuse overlong forms.
    len = 2, v = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, v = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const std::uint32_t c = b(i + k);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  // E0 80 80 gives v 0, below its min of 0x800, and is refused. On any failure cp is left as the
  // caller set it.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = static_cast<char32_t>(v);
  return len;
}

}  // namespace

char32_t unicode_simple_lower(char32_t cp) {
  const auto u = static_cast<std::uint32_t>(cp);
  // The runs are sorted and disjoint: find the last one starting at or before u.
  const auto* it = std::upper_bound(std::begin(LOWER_RUNS), std::end(LOWER_RUNS), u,
                                    [](std::uint32_t v, const auto& run) { return v < run.first; });
  // No run starts at or before u, so there is nothing to step back to and the code point has no
  // mapping.
  if (it == std::begin(LOWER_RUNS)) return cp;
  --it;
  // A run maps only every stride-th code point from its first. With a stride of 2, one at an odd
  // offset lies inside the run but is returned unchanged.
  if (u > it->last || (u - it->first) % it->stride != 0) return cp;
  // The sum is made in signed 64-bit so that a negative delta subtracts instead of wrapping.
  return static_cast<char32_t>(static_cast<std::int64_t>(u) + it->delta);
}

std::string unicode_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {  // the common case
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_at(utf8, i, cp);
    if (len == 0) {  // not UTF-8: keep the byte
      out += utf8[i];
      ++i;
      continue;
    }
    // Looked up before the simple mapping, because unicode_simple_lower can return only one code
    // point and these entries may expand to several.
    const auto* multi = std::find_if(std::begin(LOWER_MULTI), std::end(LOWER_MULTI),
                                     [cp](const auto& m) { return m.cp == static_cast<std::uint32_t>(cp); });
    if (multi != std::end(LOWER_MULTI)) {
      for (std::uint32_t to : multi->to) {
        // Zero entries are unused slots of the list and write nothing.
        if (to != 0) append_utf8(out, static_cast<char32_t>(to));
      }
    } else {
      append_utf8(out, unicode_simple_lower(cp));
    }
    // Steps by the length read, not the length written; the lower-case form may take a different
    // number of bytes.
    i += len;
  }
  return out;
}

}  // namespace lumora
