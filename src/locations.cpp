// Building name matching: exact comparison after normalisation, nicknames
// before official names.
#include "locations.h"

#include "link.h"
#include "platform/unicode_case.h"
#include "platform/text_util.h"

namespace lumora {

std::string normalise_building(std::string_view text) {
  const std::string lower = unicode_lower(text);
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    if (c != ' ' && c != '-' && c != '.') out += c;
  }
  return out;
}

std::optional<std::string> get_standard_name(std::string_view name) {
  const std::string clean = normalise_building(trim_text(name));
  if (clean.empty()) return std::nullopt;
  // The tables are small (under 200 rows), so their normalised forms are
  // computed afresh on each call rather than kept in an index.
  for (const auto& [nickname, official] : ALIASES) {
    if (normalise_building(nickname) == clean) return official;
  }
  for (const std::string& official : CAMPUS_BUILDINGS) {
    if (normalise_building(official) == clean) return official;
  }
  return std::nullopt;
}

}  // namespace lumora
