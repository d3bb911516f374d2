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

// Text from outside the program (a network name, a building name from the
// service or the cache, a server's reason) made safe to print on one
// console line: every character that would move the cursor, start a
// terminal control sequence or reorder what follows it becomes "?" -- the
// C0 controls, DEL, the C1 controls U+0080..U+009F, the bidirectional marks
// U+061C, U+200E, U+200F, embeddings and overrides U+202A..U+202E and
// isolates U+2066..U+2069 -- and so does every byte sequence that is not
// UTF-8 (one "?" per maximal ill-formed part, as in Unicode's "U+FFFD
// substitution of maximal subparts"). Everything else is kept as it was.
// Only for display: what is stored, cached or sent keeps the exact bytes.
std::string display_text(std::string_view s);

}  // namespace lumora
