// Building name matching: typed text to an official building name.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "buildings_data.h"

namespace lumora {

// Lower-cases (full Unicode) and removes blanks, "-" and ".".
std::string normalise_building(std::string_view text);

// The official name (as spelled in CAMPUS_BUILDINGS) or absent; nicknames first.
std::optional<std::string> get_standard_name(std::string_view name);

}  // namespace lumora
