#include "rules/registry_rule.h"

#include <algorithm>

namespace lumora::service {

std::optional<std::string> registry_decision(const std::vector<BuildingVotes>& live,
                                             const std::optional<std::string>& current) {
  const BuildingVotes* leader = nullptr;
  long runner_up = 0;
  for (const auto& b : live) {
    if (!leader || b.voters > leader->voters) {
      if (leader) runner_up = std::max(runner_up, leader->voters);
      leader = &b;
    } else {
      runner_up = std::max(runner_up, b.voters);
    }
  }
  if (leader && leader->voters >= CONFIRMATION_THRESHOLD && leader->voters - runner_up >= CONFIRMATION_MARGIN)
    return leader->building;
  return current;
}

std::optional<std::string> vote_refusal(const VoteRules& rules, bool has_upload, long other_bssids) {
  if (!has_upload) {
    const std::int64_t minutes = (rules.upload_window_ms + 59999) / 60000;
    return "vote: counts only after this client has uploaded a measurement with the same bssid "
           "and building in the last " +
           std::to_string(minutes) + " minutes; received a vote without one";
  }
  if (other_bssids >= rules.daily_bssids)
    return "vote: one client may vote for at most " + std::to_string(rules.daily_bssids) +
           " access points in 24 hours; received a vote for one more";
  return std::nullopt;
}

}  // namespace lumora::service
