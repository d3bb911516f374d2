// The access points' names from the campus's inventory beside their BSSIDs
// in the dashboard's rows (JSON, and through it the CSV tables).
#pragma once
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "rules/ap_inventory.h"

namespace lumora::service {

// The members of the views' replies that list access points (rows with a
// "bssid"): a building's, and the campus's worst lists.
inline constexpr std::array<std::string_view, 3> ACCESS_POINT_LISTS = {"access_points", "worst_access_points",
                                                                       "worst_loaded_access_points"};

// Sets row["name"] and row["floor"] to what `inv` says of row["bssid"]
// (find_access_point): each null when `inv` is null, the row has no BSSID,
// or the inventory does not name it; the floor also when the inventory
// leaves it empty. The inventory's building is not shown: which building a
// run counts for stays the one its upload names.
void name_access_point(nlohmann::json& row, const ApInventory* inv);

// name_access_point on every row of each ACCESS_POINT_LISTS member of `view`.
void name_access_points(nlohmann::json& view, const ApInventory* inv);

}  // namespace lumora::service
