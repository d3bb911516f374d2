// The crowd-sourced BSSID registry rule.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/records.h"

namespace lumora::service {

// A building is confirmed for a BSSID when at least this many distinct voter
// keys currently vote for it...
inline constexpr long CONFIRMATION_THRESHOLD = 3;
// ...and it leads every other building by at least this many live votes.
inline constexpr long CONFIRMATION_MARGIN = 2;

struct BuildingVotes {
  std::string building;
  long voters = 0;  // distinct voter keys whose live vote is this building
};

// New registry state of one BSSID from its live votes and its current state
// (the confirmed building, or none). A confirmed building stays until another
// building meets the same rule, so a BSSID is relabelled only by a clear
// new majority, never dropped by a few stray votes.
std::optional<std::string> registry_decision(const std::vector<BuildingVotes>& live,
                                             const std::optional<std::string>& current);

// The span over which VoteRules::daily_bssids is counted.
inline constexpr std::int64_t VOTE_CAP_SPAN_MS = 24LL * 60 * 60 * 1000;

// Why a client's vote does not count; nothing when it does. has_upload: the
// same voter key uploaded a measurement with this BSSID and building within
// the rule's window before the vote. other_bssids: distinct other BSSIDs the
// key voted for within VOTE_CAP_SPAN_MS before it.
std::optional<std::string> vote_refusal(const VoteRules& rules, bool has_upload, long other_bssids);

}  // namespace lumora::service
