// A database's reason (or any other outside text) as one log line: libpq's
// messages span several lines, and a log reader takes each line for an entry
// of its own.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace lumora::service {

// Longest reason kept in one log line; the rest is cut, marked with "...".
inline constexpr std::size_t LOG_REASON_MAX = 2000;

// `s` on one line: a newline as \n, a carriage return as \r, a tab as \t,
// a backslash as \\, every other control byte (and DEL) as \xHH; trailing
// newlines dropped, other bytes kept as they are. At most LOG_REASON_MAX
// bytes of `s` are written.
inline std::string log_escaped(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  const bool cut = s.size() > LOG_REASON_MAX;
  if (cut) s = s.substr(0, LOG_REASON_MAX);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  for (const char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\x";
          out.push_back(HEX[u >> 4]);
          out.push_back(HEX[u & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace lumora::service
