#include "dashboard/ap_names.h"

namespace lumora::service {

void name_access_point(nlohmann::json& row, const ApInventory* inv) {
  if (!row.is_object()) return;
  const auto bssid = row.find("bssid");
  const AccessPointName* ap = inv && bssid != row.end() && bssid->is_string()
                                  ? find_access_point(*inv, bssid->get_ref<const std::string&>())
                                  : nullptr;
  row["name"] = ap ? nlohmann::json(ap->name) : nlohmann::json(nullptr);
  row["floor"] = ap && !ap->floor.empty() ? nlohmann::json(ap->floor) : nlohmann::json(nullptr);
}

void name_access_points(nlohmann::json& view, const ApInventory* inv) {
  if (!view.is_object()) return;
  for (const std::string_view list : ACCESS_POINT_LISTS) {
    const auto it = view.find(list);
    if (it == view.end() || !it->is_array()) continue;
    for (auto& row : *it) name_access_point(row, inv);
  }
}

}  // namespace lumora::service
