// Latency under load in the dashboard's views: the figures read from the
// medians, and the campus list of the access points whose latency rises
// most under load. Shared by the kept and the exact statistics, so that
// both name the same figures and order the list alike.
#include <algorithm>

#include "dashboard/stats_parts.h"

namespace lumora::service {

using nlohmann::json;

namespace {
json figure(std::optional<double> v) { return v ? json(*v) : json(nullptr); }
std::optional<double> increase(std::optional<double> loaded, std::optional<double> idle) {
  if (!loaded || !idle) return std::nullopt;
  return *loaded - *idle;
}
std::optional<double> number(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
}  // namespace

json loaded_latency_figures(std::optional<double> down_loaded, std::optional<double> up_loaded,
                            std::optional<double> idle, std::optional<double> signal) {
  return {{"median_download_latency_loaded", figure(down_loaded)},
          {"median_upload_latency_loaded", figure(up_loaded)},
          {"download_latency_increase", figure(increase(down_loaded, idle))},
          {"upload_latency_increase", figure(increase(up_loaded, idle))},
          {"median_signal", figure(signal)}};
}

json worst_loaded_list(std::vector<LoadedAp> aps) {
  struct Ranked {
    const LoadedAp* ap;
    double worst;
  };
  std::vector<Ranked> ranked;
  for (const auto& ap : aps) {
    const auto down = number(ap.figures, "download_latency_increase");
    const auto up = number(ap.figures, "upload_latency_increase");
    if (!down && !up) continue;
    ranked.push_back({&ap, std::max(down.value_or(up.value_or(0)), up.value_or(down.value_or(0)))});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
    if (x.worst != y.worst) return x.worst > y.worst;
    if (x.ap->runs != y.ap->runs) return x.ap->runs > y.ap->runs;
    return x.ap->bssid < y.ap->bssid;
  });
  if (ranked.size() > WORST_LOADED_LIMIT) ranked.resize(WORST_LOADED_LIMIT);
  json out = json::array();
  for (const auto& r : ranked) {
    json row = {{"bssid", r.ap->bssid}, {"location", r.ap->location}, {"runs", r.ap->runs}};
    row.update(r.ap->figures);
    row["registry_building"] = r.ap->registry_building;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace lumora::service
