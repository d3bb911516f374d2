/*
 * Picks the building with the most voters in one pass and confirms it only if it passes both
 * thresholds.
 */
#include "registry_rule.h"

#include <algorithm>

namespace lumora::service {

std::optional<std::string> registry_decision(const std::vector<BuildingVotes>& live,
                                             const std::optional<std::string>& current) {
  const BuildingVotes* leader = nullptr;
  long runner_up = 0;
  for (const auto& b : live) {
    if (!leader || b.voters > leader->voters) {
      // The dethroned leader may be the new runner-up: voters 2, 5, 4 give 5 against 4, a margin
      // of 1, so current stays.
      if (leader) runner_up = std::max(runner_up, leader->voters);
      leader = &b;
    } else {
      runner_up = std::max(runner_up, b.voters);
    }
  }
  if (leader && leader->voters >= CONFIRMATION_THRESHOLD &&
      leader->voters - runner_up >= CONFIRMATION_MARGIN)
    return leader->building;
  return current;
}

}  // namespace lumora::service
