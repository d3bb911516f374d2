// The registry rule: when a building is trusted for an access point.
#include <gtest/gtest.h>

#include "rules/registry_rule.h"

namespace lumora::service {
namespace {

TEST(RegistryRule, ConfirmsOnlyWithThreeVotersAndATwoVoteLead) {
  using V = std::vector<BuildingVotes>;
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    V live;
    O current;
    O want;
  };
  const Case cases[] = {
      {"no votes", {}, std::nullopt, std::nullopt},
      {"two voters", {{"A", 2}}, std::nullopt, std::nullopt},
      {"three voters", {{"A", 3}}, std::nullopt, "A"},
      {"three against one", {{"A", 3}, {"B", 1}}, std::nullopt, "A"},
      {"three against two: lead of one", {{"A", 3}, {"B", 2}}, std::nullopt, std::nullopt},
      {"four against two", {{"B", 2}, {"A", 4}}, std::nullopt, "A"},
      {"tie at three", {{"A", 3}, {"B", 3}}, std::nullopt, std::nullopt},
      {"runner-up listed after the leader", {{"A", 5}, {"B", 4}, {"C", 1}}, std::nullopt, std::nullopt},
      {"three buildings, clear leader", {{"C", 1}, {"A", 5}, {"B", 3}}, std::nullopt, "A"},
      {"confirmed stays while votes drift", {{"A", 1}, {"B", 2}}, "A", "A"},
      {"confirmed stays on a tie", {{"A", 3}, {"B", 3}}, "A", "A"},
      {"relabel once the new building meets the rule", {{"A", 1}, {"B", 3}}, "A", "B"},
      {"relabel needs the margin too", {{"A", 2}, {"B", 3}}, "A", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_decision(c.live, c.current), c.want) << c.name;
}

}  // namespace
}  // namespace lumora::service
