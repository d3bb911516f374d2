// Building name matching: typed text to an official building name.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "buildings_data.h"

namespace lumora {

// Lower-cases (full Unicode, see platform/unicode_case.h) and removes every
// blank (U+0020), "-" and "."; nothing else is removed or folded.
std::string normalise_building(std::string_view text);

// The official name (as spelled in CAMPUS_BUILDINGS) or absent. The input is
// trimmed of surrounding whitespace first; nicknames are tried before
// official names, so a nickname wins over an official name that matches alike.
std::optional<std::string> get_standard_name(std::string_view name);

}  // namespace lumora
