// Text helpers shared by the readers of the tools' output and replies.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// Strips leading and trailing whitespace (ASCII and Unicode spaces) from
// UTF-8 text.
std::string trim_text(std::string_view s);
// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);
// Splits at every `sep`; n separators give n + 1 pieces.
std::vector<std::string_view> split_at(std::string_view s, char sep);

}  // namespace lumora
