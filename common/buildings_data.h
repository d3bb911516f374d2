// The campus's building tables, compiled in from data/buildings.tsv.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace lumora {
// Official building names, in list order, as displayed and sent.
extern const std::vector<std::string> CAMPUS_BUILDINGS;
// (nickname, official name) pairs, in table order.
extern const std::vector<std::pair<std::string, std::string>> ALIASES;
}  // namespace lumora
