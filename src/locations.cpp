// Placeholder: no building is recognised until built.
#include "locations.h"

namespace lumora {
std::string normalise_building(std::string_view text) { return std::string(text); }
std::optional<std::string> get_standard_name(std::string_view) { return std::nullopt; }
}  // namespace lumora
