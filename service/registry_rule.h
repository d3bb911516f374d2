// The crowd-sourced BSSID registry rule.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace lumora::service {

// A building is confirmed for a BSSID when at least this many distinct voter
// keys currently vote for it...
inline constexpr long CONFIRMATION_THRESHOLD = 3;
// ...and it leads every other building by at least this many live votes.
inline constexpr long CONFIRMATION_MARGIN = 2;

struct BuildingVotes {
  std::string building;
  long voters = 0;   // distinct voter keys whose live vote is this building
};

// New registry state of one BSSID from its live votes and its current state
// (the confirmed building, or none). A confirmed building stays until another
// building meets the same rule, so a BSSID is relabelled only by a clear
// new majority, never dropped by a few stray votes.
std::optional<std::string> registry_decision(const std::vector<BuildingVotes>& live,
                                             const std::optional<std::string>& current);

}  // namespace lumora::service
